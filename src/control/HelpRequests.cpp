#include "control/HelpRequests.hpp"

#include "control/Utilities.hpp"
#include "lib/logger/GoFormat.hpp"

#include <array>

namespace virerud::control {

namespace {

using P = HelpKind::Plate;

// The array takes its size from the rows. Each non-empty text must hold exactly two %s, filled
// with the gate name and then the location name. Types must be unique, because the search stops at
// the first match.
constexpr std::array kKinds = {
    HelpKind{"help", "", "", P::LprData, true},
    HelpKind{"lpr", "", "", P::LprData, true},
    HelpKind{"lpr_out", "", "", P::LprData, true},
    HelpKind{"plate_not_similiar", "", "", P::LprData, true},
    HelpKind{"payment_cash", "", "", P::LprData, true},
    HelpKind{"emergency_speakerdisconnected", "Speaker tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s", P::None, false},
    HelpKind{"emergency_emoneyscannerdisconnected", "Emoney scanner tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s", P::None, false},
    HelpKind{"emergency_printerdisconnected", "Printer tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s", P::None, false},
    HelpKind{"emergency_qrscannerdisconnected", "Pemindai QR tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s", P::LicensePlate, false},
    HelpKind{"emergency_printer", "Terjadi Error Printer di %s %s", "Segera menuju ke %s %s", P::LicensePlate, false},
    HelpKind{"emergency_failgateopen", "Sistem gagal membuka barrier di %s %s", "Segera menuju ke %s %s", P::LicensePlate, false},
    HelpKind{"emergency_failclosegate", "Sistem gagal menutup barrier di %s %s", "Segera menuju ke %s %s", P::LicensePlate, false},
    HelpKind{"emergency_closegate", "Barrier di %s %s terbuka terlalu lama", "Segera menutup %s %s melalui aplikasi", P::LprData, true},
    HelpKind{"emergency_gateforcedopen", "Barrier di %s %s dibuka secara paksa", "Segera menuju ke %s %s", P::None, false},
    HelpKind{"emergency_cyclemonitor", "Kendaraan berada di %s %s terlalu lama", "Segera menuju ke %s %s", P::LicensePlate, false},
};

// An empty type (a gate of unknown kind) is sent like the help button's general call.
constexpr HelpKind kUnknown{"", "", "", P::LprData, true};

std::string Fill(std::string_view format, const backend::Gate& gate) {
    // Rows without texts give empty strings, so the help button's types go out with their type
    // alone to describe them.
    if (format.empty()) return {};
    return logger::Sprintf(format, gate.Name, gate.LocationName);
}

}  // namespace

// Compares the whole type, case included. The reference points to a table row or to the fallback,
// both static, so callers may keep it.
const HelpKind& FindHelpKind(std::string_view type) {
    for (const auto& k : kKinds)
        if (k.type == type) return k;
    return kUnknown;
}

HelpDesk::HelpDesk(logger::LoggerSync& log, AskHelpFn ask, const backend::GateParameters& params,
                   const lane::Lane& lane, std::function<std::string()> now)
    : log_(log), ask_(std::move(ask)), params_(params), lane_(lane), now_(std::move(now)) {}

HelpDesk::HelpDesk(logger::LoggerSync& log, backend::LaneBackend& backend, const backend::GateParameters& params,
                   const lane::Lane& lane, std::function<std::string()> now, lane::Core& core)
    : HelpDesk(log, [&backend](const backend::HelpRequest& req) { return backend.AskHelp(req); }, params, lane,
               std::move(now)) {
    core_ = &core;
}

std::string HelpDesk::Title(std::string_view type) const { return Fill(FindHelpKind(type).title, params_.gate()); }
std::string HelpDesk::Message(std::string_view type) const { return Fill(FindHelpKind(type).message, params_.gate()); }

HelpDesk::VisitIds HelpDesk::Take(std::string_view type) const {
    const HelpKind& kind = FindHelpKind(type);
    VisitIds ids;
    lane_.with([&](const lane::LaneData& d) {
        const lane::TransactionData& visit = d.visit.gate;
        if (kind.plate != P::None) {
            ids.plate = kind.plate == P::LprData ? visit.LprData : visit.LicensePlate;
            ids.ticket = visit.TicketId;
            ids.trx = visit.TransactionId;
        }
        ids.entry = visit.InDateLocal;
    });
    return ids;
}

backend::BackendResult<> HelpDesk::Raise(std::string_view type) { return Raise(type, Take(type)); }

backend::BackendResult<> HelpDesk::Raise(std::string_view type, const VisitIds& visit) {
    const HelpKind& kind = FindHelpKind(type);
    const backend::Gate gate = params_.gate();
    const std::string date = kind.dateIsEntry ? visit.entry : now_();
    return ask_(backend::HelpRequest{gate.GateID, std::string(type), Fill(kind.title, gate), Fill(kind.message, gate),
                                     visit.plate, visit.ticket, visit.trx, date});
}

void HelpDesk::logSent(std::string_view type, bool ok) {
    if (ok) log_.Infof("Help sent. ask type: %s status: %s", std::string(type), "success");
    else log_.Errorf("Help sent. ask type: %s status: %s", std::string(type), "failed");
}

void HelpDesk::logAlarm(std::string_view type, bool ok) {
    if (ok) log_.Infof("Help sent. ask type: %s success", std::string(type));
    else log_.Errorf("Help sent. ask type: %s", std::string(type));
}

bool HelpDesk::RaiseLogged(std::string_view type) {
    const bool ok = Raise(type).has_value();
    logSent(type, ok);
    return ok;
}

bool HelpDesk::RaiseForCharge(const std::string& trxId, const std::string& plate, const std::string& cardNumber,
                              std::int64_t amount) {
    const backend::Gate gate = params_.gate();
    const std::string message = logger::Sprintf("Pembayaran kartu %s sebesar %s belum dapat dipastikan", cardNumber,
                                                formatRupiah(amount));
    const bool ok = ask_(backend::HelpRequest{gate.GateID, "help", "", message, plate, cardNumber, trxId, now_()}).has_value();
    logSent("help", ok);
    return ok;
}

backend::BackendResult<> HelpDesk::RaiseDeviceAlarm(std::string_view type) {
    auto sent = Raise(type);
    logAlarm(type, sent.has_value());
    return sent;
}

lane::Co<backend::BackendResult<>> HelpDesk::Ask(std::string type) {
    const VisitIds visit = Take(type);
    auto sent = co_await core_->Io([this, &type, &visit] { return Raise(type, visit); });
    if (!sent) {
        log_.Errorf("lane I/O queue full, help request not sent: %s", type);
        co_return std::unexpected(backend::BackendError::NoAnswer("lane I/O queue full", false));
    }
    co_return std::move(*sent);
}

lane::Co<bool> HelpDesk::AskLogged(std::string type) {
    const bool ok = (co_await Ask(type)).has_value();
    logSent(type, ok);
    co_return ok;
}

lane::Co<backend::BackendResult<>> HelpDesk::AskDeviceAlarm(std::string type) {
    auto sent = co_await Ask(type);
    logAlarm(type, sent.has_value());
    co_return sent;
}

}  // namespace virerud::control
