// A vehicle's transaction at the back end: plate check, entry, rate query and exit.

#include "backend/AnswerDecoders.hpp"
#include "backend/ApiClient.hpp"
#include "backend/FormEncoding.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace virerud::backend {

namespace {

struct Images {
    std::string licensePlate, vehicle, face;
};

// A missing text inside the image object stays empty.
Images ReadImages(const Json* image) {
    // Accepting null lets callers pass the result of ObjectAt directly; a missing image object
    // then gives three empty texts.
    if (image == nullptr) return {};
    return {TextAt(*image, "license_plate").value_or(""), TextAt(*image, "vehicle").value_or(""),
            TextAt(*image, "face").value_or("")};
}

// "5000.75" -> 5000. An absent or empty amount is 0; anything else that is not a decimal text
// makes the answer unusable, so a malformed amount can never turn into a free exit.
Result<std::int64_t> ReadAmount(const Json& data, std::string_view key) {
    // A key set to null is treated like a missing one. A JSON number such as 5000 is present but
    // not a text, so it fails at the next test.
    if (!PresentAt(data, key)) return 0;
    auto text = TextAt(data, key);
    if (!text) return Fail(logger::Sprintf("%s is not a text", key));
    std::string_view s = *text;
    if (s.empty()) return 0;
    // std::from_chars does not accept a leading plus, so "+5000" is read as "5000". A lone "+"
    // becomes empty here and is refused by the second empty test below.
    if (s.front() == '+') s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end test refuses trailing characters, as in "5000abc", and isfinite refuses "inf" and
    // "nan", which from_chars can read. The signed maximum rounds up to 2^63 as a double, hence >=
    // and not >: a value of 2^63 would make the cast below undefined.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value) ||
        std::fabs(value) >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return Fail(logger::Sprintf("%s is not a decimal number: %s", key, *text));
    return static_cast<std::int64_t>(value);  // the fraction is cut off
}

// Unlike an amount, a missing or unreadable date does not fail the answer; it gives a default
// DateTime.
DateTime ReadInstant(const Json& data, std::string_view key) {
    auto text = TextAt(data, key);
    if (!text) return {};
    return ParseTimeStr(*text).value_or(DateTime{});
}

}  // namespace

// Amounts are the only part that can fail the decoding; other missing or mistyped values fall back
// to defaults. Null data therefore decodes to zero amounts, empty texts and default dates, and the
// caller has to judge the answer's code separately.
Result<ParkingRate> DecodeParkingRate(const Json& data) {
    ParkingRate r;
    r.ti = ReadInstant(data, "in_date");
    r.to = ReadInstant(data, "out_date");
    // Each pair joins a key to the address of its field in r. The first amount that cannot be read
    // ends the function, and the partly filled rate is discarded.
    for (auto [key, field] : {std::pair{"parking_rate", &r.pr}, std::pair{"amount_fine", &r.fine},
                              std::pair{"ewallet_balance", &r.eWalletBalance}}) {
        auto amount = ReadAmount(data, key);
        if (!amount) return std::unexpected(amount.error());
        *field = *amount;
    }
    r.qris = TextAt(data, "qris_value").value_or("");
    r.trxId = TextAt(data, "transaction_id").value_or("");
    r.lp = TextAt(data, "plate_number").value_or("");
    const Images images = ReadImages(ObjectAt(data, "image"));
    r.lpImage = images.licensePlate;
    r.vehicleImage = images.vehicle;
    r.faceImage = images.face;
    r.eWalletType = TextAt(data, "ewallet_name").value_or("");
    r.nameMember = TextAt(data, "member_name").value_or("");
    return r;
}

// The result can hold both a value and an error. A failed exchange, an HTTP status other than 200
// or null data returns before the value is filled; a refusal by code alone is set at the end,
// beside the data that was read.
WithError<CheckLprResult> ApiClient::CheckLPR(const CheckLprRequest& req) {
    const Clock clock = StartClock();
    WithError<CheckLprResult> out;
    Form form;
    form.Add("source", "VIRERUD")
        .Add("gate_id", req.gateId)
        .Add("vehicle_type", req.vehicleType)
        .Add("plate_number", req.plateNumber)
        .Add("date", req.date)
        .Add("tracking_code", TrackingCode());
    const std::string body = form.Encode();
    // Only "in" and "out" name a path; any other type leaves no URL and nothing is sent.
    std::string url;
    if (req.gateType == "in") url = BaseUrl() + "/api/v2/gate/in/check-lpr";
    else if (req.gateType == "out") url = BaseUrl() + "/api/v2/gate/out/check-lpr";
    log_.Info("Check LPR gate id ", req.gateId);
    log_.Info("Check LPR ", req.gateType);
    log_.Info("check lpr body: ", body);

    auto ex = Send("POST", url, body, AnswerShape::Full);
    if (!ex) {
        LogFailure(ex.error(), {{"Check LPR failed "}, {"Check LPR failed1 "}, {"Check LPR failed2 ", true, logger::Level::Info}});
        out.error = ex.error().error;
        return out;
    }
    LogAnswer(*ex, AnswerShape::Full, {"Check LPR Status Code: ", "Check LPR err code ", "Check LPR response: %v"});
    const ApiClientResponse& answer = ex->answer;
    // The HTTP status decides whether the data is read at all, but the error is built from the
    // code in the body.
    if (ex->httpStatus != 200) {
        out.error = CodeError(answer.Code);
        return out;
    }
    if (answer.Data.is_null()) {
        log_.Error("Data is nill ", answer.Message);
        out.error = CodeError(answer.Code);
        return out;
    }

    const Json& data = answer.Data;
    CheckLprResult& r = out.value;
    // A missing text is logged and its field left as it was; it does not end the check. A vehicle
    // without a member name is an ordinary case.
    if (auto v = TextAt(data, "transaction_id")) r.trxId = *v;
    else log_.Info("Data[transaction] is null");
    if (auto v = TextAt(data, "plate_number")) r.plateNumber = *v;
    else log_.Info("Data[plate_number] is null");
    r.lprData = TextAt(data, "lpr_data").value_or("");
    if (auto v = TextAt(data, "member_name")) r.nameMember = *v;
    else log_.Info("transaction non member");
    const Images images = ReadImages(ObjectAt(data, "image"));
    r.lpImage = images.licensePlate;
    r.vehicleImage = images.vehicle;
    r.faceImage = images.face;
    // Numbers; a missing or non-numeric flag counts as false.
    for (auto [key, field] : {std::pair{"lpr_detected", &r.lprDetected}, std::pair{"is_member", &r.isMember},
                              std::pair{"is_membership", &r.isMembership}}) {
        // Any number above zero means true: 1 gives true and 0 gives false. A JSON true is not a
        // number, so it takes the warning branch and leaves the flag unchanged.
        if (auto v = NumberAt(data, key)) *field = *v > 0;
        else log_.Warnf("Data[%s] is not a number", key);
    }

    log_.Info("Check LPR success");
    LogTiming(clock, {"LPR check start: ", "LPR check finish: ", "check lpr latency: %d ms"});
    // Comes last so that a refused check, with a code other than 200, still hands over the plate
    // and images.
    if (answer.Code != 200) out.error = CodeError(answer.Code);
    return out;
}

// The answer must hold a ticket id, a plate number and an image object, tested in that order. The
// result is filled along the way, so an error for a missing plate still comes with the ticket id.
WithError<GateInResult> ApiClient::GateIn(const GateInRequest& req) {
    const Clock clock = StartClock();
    WithError<GateInResult> out;
    Form form;
    form.Add("source", "VIRERUD")
        .Add("gate_id", req.gateId)
        .Add("ticket_id", req.credData)
        .Add("credentials_type", req.credType)
        .Add("vehicle_type", req.vehicleType)
        .Add("lpr_data", req.lprData)
        .Add("transaction_id", req.trxId)
        .Add("plate_number", req.plateNumber)
        .Add("date", req.date)
        .Add("tracking_code", TrackingCode());
    const std::string body = form.Encode();
    log_.Info("gate in body: ", body);

    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/in", body, AnswerShape::Full);
    if (!ex) {
        LogFailure(ex.error(), {{"Gate in failed 1", false}, {"Gate in failed 1 : "}, {"Gate in failed 2: "}});
        out.error = ex.error().error;
        return out;
    }
    LogAnswer(*ex, AnswerShape::Full, {"Gate In Status Code: ", "Gate In err code ", "Gate In response: %v"});
    LogTiming(clock, {"gate in start: ", "gate in finish: ", "gate in latency: %d ms"});
    const ApiClientResponse& answer = ex->answer;
    if (ex->httpStatus != 200) {
        out.error = CodeError(answer.Code);
        return out;
    }
    const Json& data = answer.Data;
    // Null data needs no test of its own: TextAt finds nothing in a value that is not an object,
    // so it ends in the same branch as a missing id.
    auto ticketId = TextAt(data, "ticket_id");
    if (!ticketId) {
        log_.Error("Gate in failed : there is no ticket id");
        out.error = CodeError(answer.Code);
        return out;
    }
    // A balance flag of 0 gives false and 1 gives true. One that is present but not a number falls
    // back to 1 and so also gives true.
    GateInResult& r = out.value;
    r.ticketId = *ticketId;
    // A missing flag means the balance was not in question.
    r.cardBalStatus = PresentAt(data, "card_balance_status") ? NumberAt(data, "card_balance_status").value_or(1) > 0 : true;

    auto plate = TextAt(data, "plate_number");
    if (!plate) {
        log_.Error("Gate in failed : there is no plate number");
        out.error = BackendError::Unreadable("there is no plate number");
        return out;
    }
    r.plateNumber = *plate;
    // Points into the answer held by ex, which lives until the function returns. CheckLPR accepts
    // a missing image, but here it is an error.
    const Json* image = ObjectAt(data, "image");
    if (image == nullptr) {
        log_.Error("Gate in failed : there is no lpr data");
        out.error = BackendError::Unreadable("there is no lpr data");
        return out;
    }
    if (auto v = TextAt(data, "member_name")) r.nameMember = *v;
    else log_.Info("transaction non member");
    const Images images = ReadImages(image);
    r.lpImage = images.licensePlate;
    r.vhImage = images.vehicle;
    r.fcImage = images.face;
    log_.Info(DumpLine(*image));

    // A code other than 200 adds an error without clearing the fields above, so the caller must
    // look at the error as well as the value.
    if (answer.Code == 200) log_.Info("Gate in success");
    else out.error = CodeError(answer.Code);
    return out;
}

// A rate and an error can come back together, so an error does not mean the rate is empty.
// Failures before the rate is read return with the error alone.
WithError<ParkingRate> ApiClient::CheckParkingRates(const ParkingRateRequest& req) {
    const Clock clock = StartClock();
    WithError<ParkingRate> out;
    Form form;
    // A card balance of 0 is sent as an empty text, while 15000 is sent as "15000". The key is
    // present in both cases.
    form.Add("source", "VIRERUD")
        .Add("gate_id", req.gateId)
        .Add("ticket_id", req.ticketId)
        .Add("card_balance", req.cardBal == 0 ? std::string() : std::to_string(req.cardBal))
        .Add("plate_number", req.plateNumber)
        .Add("lpr_data", req.lprData)
        .Add("date", req.date)
        .Add("tracking_code", TrackingCode());
    const std::string body = form.Encode();
    log_.Info("check parking rate body: ", body);

    auto ex = Send("POST", BaseUrl() + "/api/v2/check-parking-rates", body, AnswerShape::Full);
    if (!ex) {
        LogFailure(ex.error(), {{""}, {"Check parking rate failed 1: "}, {"Check parking rate failed 2: "}});
        switch (ex.error().stage) {
        // The rate query alone shows its failures as the codes the driver's help alert carries.
        case Stage::Build: out.error = ex.error().error; break;
        // The error is copied first because out.error holds nothing until then. Only its text is
        // replaced, so what else it says about the failure is kept.
        case Stage::Send: out.error = ex.error().error; out.error->text = "911"; break;
        // Shares "912" with the unreadable amount below, so both kinds of unusable answer look
        // alike to the caller.
        case Stage::Decode: out.error = BackendError::Unreadable("912"); break;
        }
        return out;
    }
    LogAnswer(*ex, AnswerShape::Full,
              {"Check Parking Rate Status Code: ", "Check Parking Rate err code ", "Check Parking Rate response: %v"});
    LogTiming(clock, {"check parking rate start: ", "check parking rate finish: ", "check parking rate latency: %d ms"});

    // Read whatever the HTTP status and the code: some refusals carry a usable rate.
    auto rate = DecodeParkingRate(ex->answer.Data);
    // Tested before the answer's code, so a malformed amount such as "12x" gives "912" even when
    // the code is itself a refusal.
    if (!rate) {
        log_.Error("Check parking rate failed 2: ", rate.error().text);
        out.error = BackendError::Unreadable("912");
        return out;
    }
    out.value = std::move(*rate);
    // Bound after the move, so it refers to the rate now stored in the result; the moved-from rate
    // is not read again.
    const ParkingRate& r = out.value;

    if (ex->answer.Code == 200) log_.Info("Check parking rate success ", r.qris);
    else out.error = CodeError(ex->answer.Code);
    return out;
}

// Returns the transaction id from the answer, or an empty text if there is none. The code is
// judged after the id is read, so a refusal can carry both.
WithError<std::string> ApiClient::GateOut(const GateOutRequest& req) {
    const Clock clock = StartClock();
    WithError<std::string> out;
    Form form;
    form.Add("source", "VIRERUD")
        .Add("gate_id", req.gateId)
        .Add("transaction_id", req.trxId)
        .Add("plate_number", req.plateNumber)
        .Add("date", req.date)
        .Add("tracking_code", TrackingCode());
    // The card type decides for the whole group: when it is empty, the card number and settlement
    // are left out even if they are filled.
    if (!req.paymentcardType.empty()) {
        form.Add("paymentcard_type", req.paymentcardType)
            .Add("paymentcard_number", req.paymentcardNumber)
            .Add("transaction_data", req.settlement);
    }
    // Independent of the card fields, so a request that has both sends both.
    if (!req.qr.empty()) form.Add("qrcash", req.qr);
    const std::string body = form.Encode();
    log_.Info("gate out body: ", body);

    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/out", body, AnswerShape::Full);
    if (!ex) {
        LogFailure(ex.error(), {{"Gate out failed: "}, {"Gate out failed: 911", false}, {"Gate out failed: 912", false}});
        out.error = ex.error().error;
        return out;
    }
    LogAnswer(*ex, AnswerShape::Full, {"Gate Out Status Code: ", "Gate Out err code ", "Gate Outresponse: %v"});
    LogTiming(clock, {"gate out start: ", "gate out finish: ", "gate out latency: %d ms"});
    // An HTTP status other than 200 returns before the id is read. With status 200 and another
    // code in the body, the id is kept and the error is added at the end.
    if (ex->httpStatus != 200) {
        out.error = CodeError(ex->answer.Code);
        return out;
    }
    out.value = TextAt(ex->answer.Data, "transaction_id").value_or("");
    log_.Info("Gate out success");
    if (ex->answer.Code != 200) out.error = CodeError(ex->answer.Code);
    return out;
}

}  // namespace virerud::backend
