/*
 * Turns JSON bodies into request records, and records into text for the log. Most decoders hand a
 * field-reading function to Decode, which runs it over a JsonFields reader and returns either the
 * filled record or the first type error. Decoding checks types only, so the form of dates,
 * addresses and amounts has to be checked separately. The LogForm overloads mostly write values in
 * braces without names, so position alone tells them apart. RupiahFromText converts amount texts
 * into whole numbers within a fixed range.
 */
#include "server/Requests.hpp"

#include "server/JsonBody.hpp"
#include "lib/logger/GoFormat.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <initializer_list>

namespace virerud::server {

namespace {

// The callback only fills the record and reports nothing itself; errors collect in the reader. The
// partly filled record is dropped when Done fails.
template <class T, class F>
Result<T> Decode(const nlohmann::json& body, F&& read) {
    T out;
    JsonFields fields(body);
    read(fields, out);
    if (auto done = fields.Done(); !done) return std::unexpected(done.error());
    return out;
}

// Shared by the gate state and parking rate decoders. A missing "image" leaves all three texts as
// they were, while a wrong type inside it stops the outer reader as well, with a path such as
// "image.face".
void ReadImages(JsonFields& f, RequestImages& img) {
    f.Object("image", [&](JsonFields& o) {
        o.Text("license_plate", img.LicensePlate).Text("vehicle", img.Vehicle).Text("face", img.Face);
    });
}

// "{a b c}": each value in its default form, separated by one blank.
std::string Braced(std::initializer_list<logger::FmtArg> values) {
    std::string out = "{";
    bool first = true;
    for (const auto& v : values) {
        if (!first) out += ' ';
        first = false;
        out += logger::DefaultForm(v);
    }
    return out + "}";
}

// Returns a finished text, which the callers pass on as one value, so the images appear as an
// inner pair of braces inside the record's own.
std::string Braced(const RequestImages& img) { return Braced({img.LicensePlate, img.Vehicle, img.Face}); }

}  // namespace

// Reads run in the written order, so with several wrong types the error names the first one in
// this chain, not the first in the body.
Result<SetGateStateRequest> DecodeSetGateState(const nlohmann::json& body) {
    return Decode<SetGateStateRequest>(body, [](JsonFields& f, SetGateStateRequest& r) {
        f.Text("state", r.State)
            .Text("reason", r.Reason)
            .Text("plate_number", r.PlateNumber)
            .Text("in_date", r.InDate)
            .Text("out_date", r.OutDate)
            .Text("member_name", r.MemberName);
        ReadImages(f, r.Image);
    });
}

// lpr_detected, is_member and is_membership are read as numbers: 1 or 0.5 is taken, while true or
// "1" fails the body.
Result<SetLprRequest> DecodeSetLpr(const nlohmann::json& body) {
    return Decode<SetLprRequest>(body, [](JsonFields& f, SetLprRequest& r) {
        f.Text("transaction_id", r.TransactionID)
            .Text("plate_number", r.PlateNumber)
            .Text("lpr_data", r.LprData)
            .Number("lpr_detected", r.LprDetected)
            .Number("is_member", r.IsMember)
            .Number("is_membership", r.IsMembership);
    });
}

// status must be a JSON integer; the text "1" or the number 1.0 fails the whole record.
Result<SetNfcRequest> DecodeSetNfc(const nlohmann::json& body) {
    return Decode<SetNfcRequest>(body, [](JsonFields& f, SetNfcRequest& r) {
        f.Integer("status", r.Status).Text("raw", r.Raw).Text("card_type", r.CardType).Text("card_number", r.CardNumber);
    });
}

Result<NfcStatusRequest> DecodeNfcStatus(const nlohmann::json& body) {
    return Decode<NfcStatusRequest>(body, [](JsonFields& f, NfcStatusRequest& r) { f.Integer("status", r.Status); });
}

// parking_rate and amount_fine arrive as texts, so a bare number such as 5000 is a type error
// here.
Result<SetParkingRateRequest> DecodeSetParkingRate(const nlohmann::json& body) {
    return Decode<SetParkingRateRequest>(body, [](JsonFields& f, SetParkingRateRequest& r) {
        f.Text("transaction_id", r.TransactionID)
            .Text("parking_rate", r.ParkingRate)
            .Text("amount_fine", r.AmountFine)
            .Text("qris_value", r.QrisValue)
            .Text("in_date", r.InDate)
            .Text("out_date", r.OutDate)
            .Text("plate_number", r.PlateNumber)
            .Text("lpr_data", r.LprData);
        ReadImages(f, r.Image);
        // Read after the images, so an image error is reported before one in this flag.
        f.Boolean("generate_qris", r.GenerateQris);
    });
}

// Takes any text, including empty ones for absent keys. CheckLogRequest is what tests the form of
// the dates, hours and tag.
Result<GetLogRequest> DecodeGetLog(const nlohmann::json& body) {
    return Decode<GetLogRequest>(body, [](JsonFields& f, GetLogRequest& r) {
        f.Text("date_since", r.DateSince)
            .Text("hour_since", r.HourSince)
            .Text("date_until", r.DateUntil)
            .Text("hour_until", r.HourUntil)
            .Text("tag", r.Tag);
    });
}

Result<ResetTransactionRequest> DecodeResetTransaction(const nlohmann::json& body) {
    return Decode<ResetTransactionRequest>(body,
                                           [](JsonFields& f, ResetTransactionRequest& r) { f.Text("gate_id", r.GateID); });
}

Result<LockStateRequest> DecodeLockState(const nlohmann::json& body) {
    return Decode<LockStateRequest>(body, [](JsonFields& f, LockStateRequest& r) { f.Text("state", r.State); });
}

// Only the type is checked here; CheckFirmwareUrl tests that the text is an http or https address.
Result<FirmwareUpdateRequest> DecodeFirmwareUpdate(const nlohmann::json& body) {
    return Decode<FirmwareUpdateRequest>(body, [](JsonFields& f, FirmwareUpdateRequest& r) { f.Text("ota_url", r.OtaUrl); });
}

Result<CVLoopEventRequest> DecodeCVLoopEvent(const nlohmann::json& body) {
    return Decode<CVLoopEventRequest>(body, [](JsonFields& f, CVLoopEventRequest& r) {
        f.Text("loop_status", r.LoopStatus).Text("loop_type", r.LoopType);
    });
}

Result<CVLoopStateRequest> DecodeCVLoopState(const nlohmann::json& body) {
    return Decode<CVLoopStateRequest>(body, [](JsonFields& f, CVLoopStateRequest& r) {
        f.Boolean("loop1_state", r.Loop1State).Boolean("loop2_state", r.Loop2State);
    });
}

// Written out instead of using Decode because "data" has a decoder of its own that returns a
// separate result. Errors in type or location_id are reported before "data" is looked at.
Result<UpdatePropertyRequest> DecodeUpdateProperty(const nlohmann::json& body) {
    UpdatePropertyRequest out;
    JsonFields fields(body);
    fields.Text("type", out.Type).Integer("location_id", out.LocationID);
    if (auto done = fields.Done(); !done) return std::unexpected(done.error());
    // A null body passes the reader as an empty object, so it gets this far and returns the record
    // with its initial values.
    if (body.is_object()) {
        // Unlike the JsonFields readers, this lookup does not treat null as absent: "data": null
        // is handed to DecodeGatePropertyUpdate, and only a missing key skips it.
        if (const auto it = body.find("data"); it != body.end()) {
            auto data = DecodeGatePropertyUpdate(*it);
            if (!data) return std::unexpected(data.error());
            out.Data = std::move(*data);
        }
    }
    return out;
}

Result<VehicleLockCheckRequest> DecodeVehicleLockCheck(const nlohmann::json& body) {
    return Decode<VehicleLockCheckRequest>(body,
                                           [](JsonFields& f, VehicleLockCheckRequest& r) { f.Boolean("is_lock", r.IsLock); });
}

Result<IntercomSignalingRequest> DecodeIntercomSignaling(const nlohmann::json& body) {
    return Decode<IntercomSignalingRequest>(body, [](JsonFields& f, IntercomSignalingRequest& r) { f.Text("sdp", r.Sdp); });
}

// The order of the values is the only key to the log line, so moving one changes what readers of
// the log see. The images come last as a nested group.
std::string LogForm(const SetGateStateRequest& r) {
    return Braced({r.State, r.Reason, r.PlateNumber, r.InDate, r.OutDate, r.MemberName, Braced(r.Image)});
}

std::string LogForm(const SetLprRequest& r) {
    return Braced({r.TransactionID, r.PlateNumber, r.LprData, r.LprDetected, r.IsMember, r.IsMembership});
}

std::string LogForm(const SetNfcRequest& r) { return Braced({r.Status, r.Raw, r.CardType, r.CardNumber}); }

// The images stand before the last flag, as ninth of ten values.
std::string LogForm(const SetParkingRateRequest& r) {
    return Braced({r.TransactionID, r.ParkingRate, r.AmountFine, r.QrisValue, r.InDate, r.OutDate, r.PlateNumber,
                   r.LprData, Braced(r.Image), r.GenerateQris});
}

std::string LogForm(const GetLogRequest& r) {
    return Braced({r.DateSince, r.HourSince, r.DateUntil, r.HourUntil, r.Tag});
}

std::string LogForm(const CVLoopEventRequest& r) { return Braced({r.LoopStatus, r.LoopType}); }

std::string LogForm(const CVLoopStateRequest& r) { return Braced({r.Loop1State, r.Loop2State}); }

std::string LogForm(const VehicleLockCheckRequest& r) { return Braced({r.IsLock}); }

// Logged as JSON with named members, since the data part is itself converted to JSON. The ordered
// type keeps type, location_id and data in this order, and invalid UTF-8 is replaced so that
// logging does not throw.
std::string LogForm(const UpdatePropertyRequest& r) {
    nlohmann::ordered_json j;
    j["type"] = r.Type;
    j["location_id"] = r.LocationID;
    j["data"] = ToJson(r.Data);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Empty text counts as 0, and fractions are cut off, not rounded: "+1500.75" gives 1500 and "1e3"
// gives 1000. The key is used only in the error message.
Result<std::int64_t> RupiahFromText(const std::string& text, std::string_view key) {
    if (text.empty()) return 0;
    auto refuse = [&] {
        return Fail(fmt::format("invalid {}: expected an amount from 0 to {} rupiah", key, kMaxRupiah));
    };
    std::string_view digits = text;
    // from_chars takes no leading '+'; one is allowed before an unsigned number.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        // Without this test "+-0" would lose its plus and pass as zero. A lone "+" leaves nothing
        // to parse and is refused further down.
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return refuse();
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Comparing end with the end of the text refuses leftovers such as the ",500" in "1,500". The
    // finite test is needed because from_chars also reads "inf" and "nan".
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return refuse();
    // Cutting comes before the range test, so "-0.5" becomes negative zero, which is not below 0,
    // and gives 0, while "-1" is refused.
    const double whole = std::trunc(value);
    // Checked as a double first: converting a value beyond the integer's range is undefined.
    if (whole < 0 || whole > static_cast<double>(kMaxRupiah)) return refuse();
    return static_cast<std::int64_t>(whole);
}

}  // namespace virerud::server
