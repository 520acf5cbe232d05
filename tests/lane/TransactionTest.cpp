/*
 * Checks three operations on the visit record: resetting it, comparing two of them and copying one
 * onto another. The tests start from a record with its fields filled, apply one operation and
 * compare the outcome with expected values. Together they pin which fields belong to a visit,
 * which stay with the lane and which are left out of comparing or copying.
 */
#include "lane/Transaction.hpp"

#include <gtest/gtest.h>

#include <functional>

using virerud::lane::TransactionData;

namespace {

// The prefix goes into the id-like fields, so records made with "s" and "d" can be told apart
// after a copy. Other values are the same for every prefix, and two calls with one prefix give
// equal records.
TransactionData Filled(const std::string& s) {
    TransactionData t;
    t.TicketId = s + "ticket";
    t.TransactionId = s + "trx";
    t.InDate = "2025-01-31 08:00:00";
    t.InDateLocal = "2025-01-31 08:00:01.5";
    t.OutDate = "2025-01-31 09:00:00";
    t.LicensePlate = "B 1234 " + s;
    t.Price = virerud::lane::Rupiah(5000);
    t.Fine = virerud::lane::Rupiah(1000);
    t.QRIS = s + "qris";
    t.CardType = "BRI";
    t.CardNumber = "6013";
    t.CardBalance = 70000;
    t.LicensePlateImage = "p.jpg";
    t.VehicleImage = "v.jpg";
    t.FaceImage = "f.jpg";
    t.LprData = "{}";
    t.LprDetected = true;
    t.IsMember = true;
    t.IsMembership = true;
    t.TID = s + "tid";
    t.MID = s + "mid";
    t.PaymentMethod = "Prepaid Card";
    t.MemberName = s + "member";
    t.EWalletBalance = 123;
    t.EWalletType = s + "ovo";
    t.TicketIdURL = "https://x/" + s;
    return t;
}

TEST(Transaction, ResetKeepsOnlyTidAndMid) {
    TransactionData t = Filled("a");
    virerud::lane::ResetRecord(t);
    TransactionData expected;
    expected.TID = "atid";
    expected.MID = "amid";
    EXPECT_EQ(t, expected);
}

TEST(Transaction, SameVisitLooksAtVisitFieldsOnly) {
    struct Case {
        const char* name;
        std::function<void(TransactionData&)> change;
        bool equal;
    };
    // Each change is applied to one of two equal records, so a differing result can come only from
    // that field.
    const Case cases[] = {
        {"identical", [](TransactionData&) {}, true},
        {"MemberName", [](TransactionData& t) { t.MemberName = "other"; }, true},
        {"EWalletBalance", [](TransactionData& t) { t.EWalletBalance = 9; }, true},
        {"EWalletType", [](TransactionData& t) { t.EWalletType = "dana"; }, true},
        {"CardBalance", [](TransactionData& t) { t.CardBalance = 1; }, false},
        {"Price", [](TransactionData& t) { t.Price = virerud::lane::Rupiah(1); }, false},
        {"Fine", [](TransactionData& t) { t.Fine = virerud::lane::Rupiah(0); }, false},
        {"QRIS", [](TransactionData& t) { t.QRIS = ""; }, false},
        {"LprDetected", [](TransactionData& t) { t.LprDetected = false; }, false},
        {"TicketIdURL", [](TransactionData& t) { t.TicketIdURL = ""; }, false},
        {"MID", [](TransactionData& t) { t.MID = ""; }, false},
    };
    for (const auto& c : cases) {
        const TransactionData a = Filled("x");
        TransactionData b = Filled("x");
        c.change(b);
        EXPECT_EQ(virerud::lane::SameVisit(a, b), c.equal) << c.name;
        // The comparison has to give the same result with its arguments swapped.
        EXPECT_EQ(virerud::lane::SameVisit(b, a), c.equal) << c.name;
    }
}

TEST(Transaction, CopyTakesVisitFieldsAndLeavesEWallet) {
    const TransactionData src = Filled("s");
    TransactionData dst = Filled("d");
    virerud::lane::CopyVisit(dst, src);
    EXPECT_TRUE(virerud::lane::SameVisit(dst, src));
    // The member name is copied although SameVisit ignores it, so the equality check above would
    // not notice its loss.
    EXPECT_EQ(dst.MemberName, "smember");
    EXPECT_EQ(dst.EWalletBalance, 123);
    EXPECT_EQ(dst.EWalletType, "dovo");

    virerud::lane::CopyVisit(dst, dst);  // onto itself: nothing changes
    EXPECT_EQ(dst.TicketId, "sticket");
}

}  // namespace
