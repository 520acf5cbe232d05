// Plate check, entry, rate query and exit against a fake back end.

#include "backend/ClientFixture.hpp"

#include <chrono>

using namespace virerud;
using namespace virerud::backend;
using namespace virerud::testing;

namespace {

// As null data leaves the key out, one helper covers answers with and without data. The message
// "m" reappears in log texts such as "Data is nill m".
std::string Answer(int code, const Json& data, const std::string& message = "m") {
    Json a{{"code", code}, {"status", 1}, {"message", message}};
    if (!data.is_null()) a["data"] = data;
    return a.dump();
}

// Decoding first lets the tests look up single fields without depending on their order or
// escaping. A repeated key keeps its last value, so count can only be 0 or 1 and can't reveal a
// field sent twice.
std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : DecodeForm(body)) out[k] = v;
    return out;
}

const CheckLprRequest kLpr{"G1", "in", "car", "B 1 X", "2025-01-02 03:04:05"};
// Const, like its neighbours, so a test that needs another value copies it and changes the copy.
// The balance of 0 matters: it is sent as an empty card_balance.
const ParkingRateRequest kRate{"G1", "T1", 0, "B1", "lpr", "2025-01-02 03:04:05"};
const GateOutRequest kOut{"G1", "TRX1", "", "", "", "B1", "2025-01-02 03:04:05", ""};

}  // namespace

// The direction "in" selects the path and isn't repeated in the form, whereas the tracking code
// set on the client is added to it. Flags arrive as numbers and any non-zero value counts as true,
// so an is_membership of 0.5 is true and an lpr_detected of 0 is false.
TEST_F(ClientFixture, CheckLprPathFormAndFlags) {
    auto client = Make();
    client->SetTrackingCode("12G1abc");
    backend.Reply("POST", "/api/v2/gate/in/check-lpr", 200,
                  Answer(200, {{"transaction_id", "TRX9"},
                               {"plate_number", "B1X"},
                               {"lpr_data", "raw"},
                               {"member_name", "Ani"},
                               {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}},
                               {"lpr_detected", 0},
                               {"is_member", 1},
                               {"is_membership", 0.5}}));
    auto r = client->CheckLPR(kLpr);
    // Value and error are separate members here, so a result can hold both; later tests rely on
    // reading the value of a failed call.
    ASSERT_TRUE(r.ok()) << r.error->text;
    EXPECT_EQ(r.value.trxId, "TRX9");
    EXPECT_EQ(r.value.plateNumber, "B1X");
    EXPECT_EQ(r.value.lprData, "raw");
    EXPECT_EQ(r.value.nameMember, "Ani");
    EXPECT_EQ(r.value.lpImage, "lp.jpg");
    EXPECT_EQ(r.value.faceImage, "f.jpg");
    EXPECT_FALSE(r.value.lprDetected);
    EXPECT_TRUE(r.value.isMember);
    EXPECT_TRUE(r.value.isMembership);
    const auto sent = backend.Requests("/api/v2/gate/in/check-lpr").at(0);
    EXPECT_EQ(sent.body, "date=2025-01-02+03%3A04%3A05&gate_id=G1&plate_number=B+1+X&source=VIRERUD&tracking_code=12G1abc&vehicle_type=car");
    for (const std::string line : {"Check LPR gate id G1", "Check LPR in", "check lpr body: ", "Check LPR Status Code: 200",
                                   "Check LPR err code 200", "Check LPR response: {", "Check LPR success", "LPR check start: ",
                                   "LPR check finish: ", "check lpr latency: "})
        EXPECT_TRUE(log.Contains(line)) << line;
}

TEST_F(ClientFixture, CheckLprRefusalsAndOddAnswers) {
    auto client = Make();
    // Only "in" and "out" select a path: nothing is sent otherwise.
    auto upper = client->CheckLPR(CheckLprRequest{"G1", "IN", "car", "B1", "d"});
    ASSERT_FALSE(upper.ok());
    EXPECT_TRUE(log.Contains("Check LPR failed "));
    EXPECT_EQ(backend.Requests().size(), 1u);  // the login only

    // An error code doesn't discard the data: code 111 fails as "111" but still delivers
    // transaction T. HTTP 500 does discard it, and the error is then "200", the code in the body,
    // since the error text carries the code and not the HTTP status. Fields of the wrong type
    // don't fail the call; they stay at their empty defaults.
    struct Case {
        int status;
        std::string body;
        std::string error;
        std::string trxId;
    };
    for (const auto& c : std::vector<Case>{
             {200, Answer(111, {{"transaction_id", "T"}, {"lpr_detected", 1}, {"is_member", 0}, {"is_membership", 0}}), "111", "T"},
             {500, Answer(200, {{"transaction_id", "T"}}), "200", ""},
             {200, Answer(311, nullptr), "311", ""},
             // numbers where texts belong, texts where numbers belong: treated as missing
             {200, Answer(200, {{"transaction_id", 5}, {"lpr_detected", "1"}, {"image", "x"}}), "", ""},
         }) {
        backend.Reply("POST", "/api/v2/gate/out/check-lpr", c.status, c.body);
        auto r = client->CheckLPR(CheckLprRequest{"G1", "out", "car", "B1", "d"});
        EXPECT_EQ(r.ok() ? "" : r.error->text, c.error) << c.body;
        EXPECT_EQ(r.value.trxId, c.trxId);
        // Only the successful case can break this: there lpr_detected is the text "1", which must
        // not count as detected. In the first case the flag may be true, because the error is set.
        EXPECT_FALSE(r.value.lprDetected && c.error.empty());
    }
    EXPECT_TRUE(log.Contains("Data is nill m"));
    EXPECT_TRUE(log.Contains("Data[transaction] is null"));
}

TEST_F(ClientFixture, GateInAnswers) {
    auto client = Make();
    const Json image = {{"license_plate", "lp"}, {"vehicle", "v"}, {"face", "f"}};
    struct Case {
        int status;
        Json data;
        int code;
        std::string error, ticketId, plate;
        bool cardBalStatus;
    };
    // The ticket comes first: without it nothing else is taken over, so even the plate that was
    // sent stays empty. Next the plate is required, then the image; the third entry lacks both and
    // reports the plate. What was read before the failure is kept. A missing card_balance_status
    // counts as true once there is a ticket, and only an explicit 0 turns it off. Code 414 still
    // delivers the ticket and plate, but HTTP 500 delivers nothing.
    for (const auto& c : std::vector<Case>{
             {200, {{"ticket_id", "TK1"}, {"plate_number", "B1"}, {"image", image}}, 200, "", "TK1", "B1", true},
             {200, {{"ticket_id", "TK1"}, {"plate_number", "B1"}, {"image", image}, {"card_balance_status", 0}}, 200, "", "TK1", "B1", false},
             {200, {{"ticket_id", "TK1"}, {"card_balance_status", 1}}, 200, "there is no plate number", "TK1", "", true},
             {200, {{"ticket_id", "TK1"}, {"plate_number", "B1"}}, 200, "there is no lpr data", "TK1", "B1", true},
             {200, {{"plate_number", "B1"}}, 200, "200", "", "", false},
             {200, {{"ticket_id", "TK1"}, {"plate_number", "B1"}, {"image", image}}, 414, "414", "TK1", "B1", true},
             {500, {{"ticket_id", "TK1"}}, 200, "200", "", "", false},
         }) {
        backend.Reply("POST", "/api/v2/gate/in", c.status, Answer(c.code, c.data));
        auto r = client->GateIn(GateInRequest{"G1", "ticket", "", "car", "lpr", "TRX1", "B1", "d"});
        SCOPED_TRACE(c.data.dump());
        EXPECT_EQ(r.ok() ? "" : r.error->text, c.error);
        EXPECT_EQ(r.value.ticketId, c.ticketId);
        EXPECT_EQ(r.value.plateNumber, c.plate);
        EXPECT_EQ(r.value.cardBalStatus, c.cardBalStatus);
    }
    const auto form = ParseForm(backend.Requests("/api/v2/gate/in").at(0).body);
    EXPECT_EQ(form.at("credentials_type"), "ticket");
    // An empty ticket id is sent as an empty field and not left out.
    EXPECT_EQ(form.at("ticket_id"), "");
    EXPECT_EQ(form.at("transaction_id"), "TRX1");
    // The field is there even though this test never sets a tracking code.
    EXPECT_EQ(form.count("tracking_code"), 1u);
    EXPECT_TRUE(log.Contains("Gate in failed : there is no plate number"));
    EXPECT_TRUE(log.Contains("Gate in success"));
}

// The data is read for refusals and for HTTP 500 too, so the amounts and names are the same in the
// four rounds. Only the code decides about the error: HTTP 500 with code 200 is a success here,
// unlike in CheckLPR and GateIn.
TEST_F(ClientFixture, CheckParkingRatesReadsTheAnswerWhateverTheCode) {
    auto client = Make();
    const Json data = {{"in_date", "2025-01-02 03:04:05.5"}, {"out_date", "garbage"}, {"parking_rate", "5000.75"},
                       {"amount_fine", "1000"},              {"qris_value", "QR"},      {"transaction_id", "TRX2"},
                       {"plate_number", 42},                 {"ewallet_name", "OVO"},   {"member_name", "Budi"},
                       {"image", {{"license_plate", "lp"}}}};
    struct Case {
        int status, code;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{200, 200, ""}, {200, 611, "611"}, {500, 424, "424"}, {500, 200, ""}}) {
        backend.Reply("POST", "/api/v2/check-parking-rates", c.status, Answer(c.code, data));
        auto r = client->CheckParkingRates(kRate);
        EXPECT_EQ(r.ok() ? "" : r.error->text, c.error);
        // Amounts come as decimal texts and lose their fraction without rounding: "5000.75" gives
        // 5000, not 5001.
        EXPECT_EQ(r.value.pr, 5000);
        EXPECT_EQ(r.value.fine, 1000);
        // No balance was sent, and an absent amount counts as 0.
        EXPECT_EQ(r.value.eWalletBalance, 0);
        EXPECT_EQ(FormatTimeStr(r.value.ti), "2025-01-02 03:04:05.5");
        // An unreadable date becomes the zero time and doesn't fail the call, so callers have to
        // test IsZero before computing a duration.
        EXPECT_TRUE(r.value.to.IsZero());
        // The plate was sent as the number 42, which is treated as missing and not turned into
        // text.
        EXPECT_EQ(r.value.lp, "");
        EXPECT_EQ(r.value.qris, "QR");
        EXPECT_EQ(r.value.trxId, "TRX2");
        EXPECT_EQ(r.value.lpImage, "lp");
        EXPECT_EQ(r.value.vehicleImage, "");
        EXPECT_EQ(r.value.eWalletType, "OVO");
        EXPECT_EQ(r.value.nameMember, "Budi");
    }
    EXPECT_TRUE(log.Contains("Check parking rate success QR"));
    const auto form = ParseForm(backend.Requests("/api/v2/check-parking-rates").at(0).body);
    // A balance of 0 goes out as an empty text, so the back end can't tell an empty card from no
    // card by this field; 25000 is sent as digits.
    EXPECT_EQ(form.at("card_balance"), "");
    auto withBalance = kRate;
    withBalance.cardBal = 25000;
    client->CheckParkingRates(withBalance);
    EXPECT_EQ(ParseForm(backend.Requests("/api/v2/check-parking-rates").back().body).at("card_balance"), "25000");
}

// Two codes are made up on the client's side: 911 when no answer came and 912 when the answer
// can't be used. The kind tells them apart as well, as Unanswered and Malformed.
TEST_F(ClientFixture, CheckParkingRatesFailureCodes) {
    auto down = Make("http://127.0.0.1:" + std::to_string(ClosedPort()));
    auto r = down->CheckParkingRates(kRate);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text, "911");
    EXPECT_EQ(r.error->kind, BackendErrorKind::Unanswered);
    // A closed port refuses the connection at once, which is not the same as running out of time.
    EXPECT_FALSE(r.error->timedOut);

    auto client = Make();
    struct Case {
        std::string body, error;
    };
    // An amount must be a decimal text, so the number 5000 and the words "lima ribu" both end in
    // 912. An empty text or null is accepted and means 0.
    for (const auto& c : std::vector<Case>{
             {"<html>bad gateway</html>", "912"},
             {R"({"code":"200"})", "912"},
             // an amount that is not a decimal text never becomes a free exit
             {Answer(200, {{"parking_rate", 5000}}), "912"},
             {Answer(200, {{"parking_rate", "lima ribu"}}), "912"},
             {Answer(200, {{"parking_rate", ""}, {"amount_fine", nullptr}}), ""},
         }) {
        backend.Reply("POST", "/api/v2/check-parking-rates", 200, c.body);
        auto result = client->CheckParkingRates(kRate);
        EXPECT_EQ(result.ok() ? "" : result.error->text, c.error) << c.body;
        if (!result.ok()) {
            EXPECT_EQ(result.error->kind, BackendErrorKind::Malformed) << c.body;
        }
        // The rate is 0 after a failure just as after a free exit, so the error must be looked at
        // before the amount.
        EXPECT_EQ(result.value.pr, 0);
    }
    EXPECT_TRUE(log.Contains("Check parking rate failed 2: "));
}

// The payment fields depend on how the driver paid: a cash QR code sends qrcash alone, a card
// sends its type, number and settlement data.
TEST_F(ClientFixture, GateOutFormAndAnswers) {
    auto client = Make();
    client->SetTrackingCode("TC");
    backend.Reply("POST", "/api/v2/gate/out", 200, Answer(200, {{"transaction_id", "TRX7"}}));
    auto qr = kOut;
    qr.qr = "CASH-1";
    auto r = client->GateOut(qr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, "TRX7");
    auto form = ParseForm(backend.Requests("/api/v2/gate/out").back().body);
    EXPECT_EQ(form.at("qrcash"), "CASH-1");
    // Adding the counts checks that the card fields are left out entirely and not sent empty.
    EXPECT_EQ(form.count("paymentcard_type") + form.count("paymentcard_number") + form.count("transaction_data"), 0u);
    EXPECT_EQ(form.at("tracking_code"), "TC");

    auto card = kOut;
    card.paymentcardType = "mandiri";
    card.paymentcardNumber = "6032";
    card.settlement = "SETTLE";
    client->GateOut(card);
    form = ParseForm(backend.Requests("/api/v2/gate/out").back().body);
    // The settlement text travels under the name transaction_data.
    EXPECT_EQ(form.at("transaction_data"), "SETTLE");
    EXPECT_EQ(form.at("paymentcard_number"), "6032");
    EXPECT_EQ(form.count("qrcash"), 0u);

    backend.Reply("POST", "/api/v2/gate/out", 200, Answer(400, {{"transaction_id", "TRX8"}}));
    r = client->GateOut(kOut);
    EXPECT_EQ(r.error->text, "400");
    EXPECT_TRUE(r.error->Refused(400));
    // The transaction id survives a refusal with code 400, so the caller still has it when
    // handling the error.
    EXPECT_EQ(r.value, "TRX8");
    backend.Reply("POST", "/api/v2/gate/out", 500, Answer(200, {{"transaction_id", "TRX9"}}));
    r = client->GateOut(kOut);
    EXPECT_EQ(r.error->text, "200");
    // With HTTP 500 the id in the body is dropped, although the error text is the body's code,
    // "200".
    EXPECT_EQ(r.value, "");

    auto down = Make("http://127.0.0.1:" + std::to_string(ClosedPort()));
    r = down->GateOut(kOut);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->text, "911");  // the underlying error is returned
    // The log line does carry 911. CheckParkingRates instead returns "911" as its error text, so
    // callers can't test the two results in the same way.
    EXPECT_TRUE(log.Contains("Gate out failed: 911"));
    backend.Reply("POST", "/api/v2/gate/out", 200, "nope");
    EXPECT_FALSE(client->GateOut(kOut).ok());
    EXPECT_TRUE(log.Contains("Gate out failed: 912"));
    EXPECT_TRUE(log.Contains("Gate Outresponse: "));
}
