#pragma once
// The JSON objects exchanged with the companion service on its local socket.

#include <string>

namespace virerud::companion {

struct UdsRequestDataType {
    std::string GateType;  // "gate_type": the gate type for "ping", empty for "csv"
    int Hours = 0;         // "hour"
    int Minutes = 0;       // "minutes"
    std::string CsvState;  // "csv_state": empty to query, "busy" or "idle" to set
};

struct UdsRequestPayload {
    std::string Command;  // "command": "ping" or "csv"
    UdsRequestDataType Data;
};

struct UdsResponseDataType {
    std::string Version;   // "version"
    std::string State;     // "state": "idle" when the companion is ready
    std::string CsvState;  // "csv_state": "idle" when the failed-transaction file is free
    std::string GateType;  // "gate_type"
    bool operator==(const UdsResponseDataType&) const = default;
};

struct UdsResponsePayload {
    bool Success = false;  // "status"
    std::string Message;   // "message"
    UdsResponseDataType Data;
    bool operator==(const UdsResponsePayload&) const = default;
};

// Keys in the order the companion documents them.
std::string EncodeRequest(const UdsRequestPayload& request);

// A reply that is not a JSON object decodes to empty fields; a field of the wrong type stays
// empty while the others are kept. Returns false when the text could not be decoded at all.
bool DecodeResponse(std::string_view text, UdsResponsePayload& out);

// Named the way the companion's answers are logged: field names with their values.
std::string Describe(const UdsResponsePayload& response);

}  // namespace virerud::companion
