#pragma once
// The gate's property list ("property_list" of its gate-list entry) turned into `Gate` and
// `Pinout`. Every conversion tolerates a value of an unexpected JSON type.

#include "backend/GateParameters.hpp"
#include "backend/JsonDecode.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::backend {

// Looked up in this order; absent (missing or null) ones stop the start.
inline constexpr std::array<std::string_view, 29> kRequiredProperties = {
    "pinout_loop1",      "pinout_loop2",          "pinout_limit_up",    "pinout_limit_down",        "pinout_relay1",
    "pinout_relay2",     "pinout_relay3",         "pinout_relay4",      "pinout_relay5",            "pinout_emergency",
    "pinout_ticket",     "qr_endpoint",           "qr_vid",             "qr_pid",                   "payment_key",
    "payment_port",      "loop2_debouncing_time", "printer_vid",        "printer_pid",              "bridge_url",
    "gate_lock_state",   "ui_base_url",           "webserver_base_url", "check_lpr_delay",          "max_opened_gate_duration",
    "max_life_cycle_duration", "relay_open_duration", "relay_close_duration", "ip"};

// The required keys that are absent, in lookup order.
std::vector<std::string> MissingRequiredProperties(const Json& properties);

// Fills the records from a property list whose required keys are all present. backendBaseUrl is
// the back-end client's base, which the advertising addresses are built on.
void ApplyGateProperties(const Json& properties, const std::string& backendBaseUrl, Gate& gate, Pinout& pinout,
                         logger::LoggerSync& log);

}  // namespace virerud::backend
