/*
 * Checks how a transaction record is reset, compared, copied and read while other threads use it.
 * Fill loads a record with values that carry a prefix, so a test can tell which record a field
 * came from. Compare and Copy cover different sets of fields, and the cases pin down where they
 * differ. The last part runs two opposite copies in parallel and inspects the result through a
 * snapshot.
 */
#include "lane/Transaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

using virerud::lane::Transaction;
using virerud::lane::TransactionData;

namespace {

// Takes the record's lock for the whole fill and drops it on return, so callers can go straight on
// to Copy, Compare or Snapshot. Fields without the prefix, such as Price, are equal in all filled
// records.
void Fill(Transaction& t, const std::string& s) {
    std::scoped_lock lock(t);
    t.TicketId = s + "ticket";
    t.TransactionId = s + "trx";
    t.InDate = "2025-01-31 08:00:00";
    t.InDateLocal = "2025-01-31 08:00:01.5";
    t.OutDate = "2025-01-31 09:00:00";
    t.LicensePlate = "B 1234 " + s;
    t.Price = 5000;
    t.Fine = 1000;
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
}

TEST(Transaction, ResetKeepsOnlyTidAndMid) {
    Transaction t;
    Fill(t, "a");
    t.Reset();
    // Starts from default values, so a field that Reset forgets makes the comparison fail without
    // being named here.
    TransactionData expected;
    expected.TID = "atid";
    expected.MID = "amid";
    EXPECT_EQ(t.Snapshot(), expected);
}

TEST(Transaction, CompareLooksAtVisitFieldsOnly) {
    struct Case {
        const char* name;
        std::function<void(Transaction&)> change;
        bool equal;
    };
    const Case cases[] = {
        {"identical", [](Transaction&) {}, true},
        {"MemberName", [](Transaction& t) { t.MemberName = "other"; }, true},
        {"EWalletBalance", [](Transaction& t) { t.EWalletBalance = 9; }, true},
        {"EWalletType", [](Transaction& t) { t.EWalletType = "dana"; }, true},
        {"CardBalance", [](Transaction& t) { t.CardBalance = 1; }, false},
        {"Price", [](Transaction& t) { t.Price = 1; }, false},
        {"Fine", [](Transaction& t) { t.Fine = 0; }, false},
        {"QRIS", [](Transaction& t) { t.QRIS = ""; }, false},
        {"LprDetected", [](Transaction& t) { t.LprDetected = false; }, false},
        {"TicketIdURL", [](Transaction& t) { t.TicketIdURL = ""; }, false},
        {"MID", [](Transaction& t) { t.MID = ""; }, false},
    };
    for (const auto& c : cases) {
        Transaction a, b;
        Fill(a, "x");
        Fill(b, "x");
        c.change(b);
        EXPECT_EQ(a.Compare(&b), c.equal) << c.name;
        // Asked from both sides, because the answer must not depend on which record is the
        // argument.
        EXPECT_EQ(b.Compare(&a), c.equal) << c.name;
    }
    Transaction a;
    EXPECT_FALSE(a.Compare(nullptr));
    // Comparing a record with itself must return true, and must not block on its own lock.
    EXPECT_TRUE(a.Compare(&a));
}

TEST(Transaction, CopyTakesVisitFieldsAndLeavesEWallet) {
    Transaction src, dst;
    Fill(src, "s");
    Fill(dst, "d");
    dst.Copy(src);
    // Compare still says equal although EWalletType differs afterwards, since it ignores that
    // field.
    EXPECT_TRUE(dst.Compare(&src));
    // MemberName is copied even though Compare does not look at it; EWalletType keeps the "d"
    // prefix of the target.
    EXPECT_EQ(dst.MemberName, "smember");
    EXPECT_EQ(dst.EWalletBalance, 123);
    EXPECT_EQ(dst.EWalletType, "dovo");

    dst.Copy(dst);  // copying a record onto itself changes nothing and does not deadlock
    EXPECT_EQ(dst.TicketId, "sticket");
}

// Two opposite copies at once must not deadlock, and each copy must be whole.
TEST(Transaction, OppositeCopiesDoNotDeadlockOrTear) {
    Transaction a, b;
    Fill(a, "a");
    Fill(b, "b");
    // One thread copies b into a while the other copies a into b, so the two records are requested
    // in opposite roles at the same time.
    std::jthread t1([&] {
        for (int i = 0; i < 20000; ++i) a.Copy(b);
    });
    std::jthread t2([&] {
        for (int i = 0; i < 20000; ++i) b.Copy(a);
    });
    // Joined explicitly so that both loops are finished before the records are inspected.
    t1.join();
    t2.join();
    EXPECT_TRUE(a.Compare(&b));
    const auto s = a.Snapshot();
    // Which record wins depends on timing, so the prefix is taken from the result: if TicketId is
    // "bticket", the other fields must read "btrx" and "btid". A mix would mean a torn copy.
    const std::string p = s.TicketId.substr(0, 1);
    EXPECT_EQ(s.TransactionId, p + "trx");
    EXPECT_EQ(s.TID, p + "tid");
}

TEST(Transaction, GetIsLprDetected) {
    Transaction t;
    EXPECT_FALSE(t.GetIsLprDetected());
    Fill(t, "a");
    EXPECT_TRUE(t.GetIsLprDetected());
}

}  // namespace
