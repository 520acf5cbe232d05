// GetParameters: the gate list of the location, this gate's entry and its properties.

#include "backend/AnswerDecoders.hpp"
#include "backend/ApiClient.hpp"
#include "backend/FormEncoding.hpp"
#include "backend/GateProperties.hpp"

#include <array>
#include <chrono>
#include <thread>

namespace virerud::backend {

namespace {

constexpr std::array<FieldSpec, 3> kGateListFields = {{{"status", JsonKind::Integer},
                                                     {"message", JsonKind::Text},
                                                     {"data", JsonKind::Object}}};
constexpr std::array<FieldSpec, 1> kGateListDataFields = {{{"gate_list", JsonKind::List}}};
constexpr std::array<FieldSpec, 9> kEntryFields = {{{"id", JsonKind::Integer},
                                                    {"gate_id", JsonKind::Text},
                                                    {"name", JsonKind::Text},
                                                    {"type", JsonKind::Text},
                                                    {"vehicle_type", JsonKind::Text},
                                                    {"has_gate_response", JsonKind::Integer},
                                                    {"location_id", JsonKind::Integer},
                                                    {"location_name", JsonKind::Text},
                                                    {"property_list", JsonKind::Object}}};

}  // namespace

// Decodes from the outside in: the answer, its data object, then the gate entries. One entry that
// does not decode fails the whole list, even when it belongs to another gate. The status is passed
// on unjudged; GetParameters decides on it.
Result<GateList> DecodeGateList(std::string_view body) {
    auto answer = DecodeBody(body, kGateListFields);
    if (!answer) return std::unexpected(answer.error());
    auto data = Record::Decode(answer->Value("data"), kGateListDataFields);
    if (!data) return std::unexpected(data.error());
    GateList list{answer->Int("status"), answer->Text("message"), {}};
    for (const Json& item : data->Value("gate_list")) {
        auto entry = Record::Decode(item, kEntryFields);
        if (!entry) return std::unexpected(entry.error());
        list.entries.push_back(std::move(*entry));
    }
    return list;
}

BackendResult<> ApiClient::GetParameters(std::int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout) {
    Form form;
    form.Add("source", "VIRERUD");
    const std::string baseUrl = BaseUrl();
    auto response = SendRaw("GET", baseUrl + "/api/v2/gate/list?location_id=" + std::to_string(locationId), form.Encode(), true);
    if (!response) {
        log_.Error("Get parameter failed: ", response.error().error.text);
        return std::unexpected(response.error().error);
    }
    auto list = DecodeGateList(response->body);
    if (!list) {
        log_.Error("Get parameter failed: ", list.error().text);
        return Unexpected(BackendError::Unreadable(list.error().text));
    }
    if (list->status == 0) {
        log_.Error("Get parameter failed");
        return Unexpected(BackendError{BackendErrorKind::Refused, 0, false, list->message});
    }

    const Record* entry = nullptr;
    for (const Record& e : list->entries) {
        if (e.Has("gate_id") && e.Text("gate_id") == gateId) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        const std::string text = logger::Sprintf("Gate with gate_id %s not found", gateId);
        log_.Error(text);
        return Unexpected(BackendError::Unreadable(text));
    }

    gate.GateID = entry->Text("gate_id");
    gate.Name = entry->Text("name");
    gate.Type = entry->Text("type");
    gate.VehicleType = entry->Text("vehicle_type");
    gate.LocationID = entry->Int("location_id");
    gate.LocationName = entry->Text("location_name");

    const Json& properties = entry->Value("property_list");
    const auto missing = MissingRequiredProperties(properties);
    for (const auto& key : missing) log_.Errorf("missing required parameter: %s", key);
    if (!missing.empty()) {
        BackendError error = BackendError::Unreadable(logger::Sprintf("missing required parameter: %s", missing.front()));
        error.logged = true;
        return Unexpected(std::move(error));
    }

    ApplyGateProperties(properties, baseUrl, gate, pinout, log_);
    log_.Info("Get parameter success");
    return {};
}

// The request runs on copies with no lock held, so readers are not blocked while the back end
// answers.
BackendResult<> ApiClient::GetParameters(std::int64_t locationId, const std::string& gateId, GateParameters& parameters) {
    // The copies start from the current values rather than from defaults, because
    // ApplyGateProperties leaves some fields as they were for absent or unreadable properties.
    Gate gate = parameters.gate();
    Pinout pinout = parameters.pinout();
    auto ok = GetParameters(locationId, gateId, gate, pinout);
    if (ok) {
        // Both records go in under one write lock, so a caller of Read cannot see the new gate
        // beside the old pinout. After a failure this step is skipped and the earlier parameters
        // stay in force.
        parameters.Write([&](Gate& g, Pinout& p) {
            g = std::move(gate);
            p = std::move(pinout);
        });
    }
    return ok;
}

}  // namespace virerud::backend
