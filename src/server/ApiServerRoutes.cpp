// The routes of the local API, in the order they are registered.

#include "backend/ApiLoggers.hpp"
#include "server/ApiServer.hpp"
#include "server/HttpRouting.hpp"
#include "server/HttpServer.hpp"
#include "server/RequestChecks.hpp"
#include "server/Requests.hpp"
#include "config/Config.hpp"
#include "lib/logger/GoFormat.hpp"

namespace virerud::server {

using backend::ServerLogger;

namespace {

using json = nlohmann::ordered_json;
using logger::Level;
using logger::Sprintf;

// The JSON type is ordered, so keys are sent in the order they are assigned here; moving a line
// changes the text clients receive.
json VersionAnswer(bool status, const std::string& message, const std::string& version, const std::string& changeLog) {
    json j;
    j["status"] = status;
    j["message"] = message;
    // The nested pairs, each starting with a string, become a JSON object, not an array of arrays.
    j["data"] = {{"version", version}, {"change_log", changeLog}};
    return j;
}

// Reports the running version next to the one a rollback leads to. The key of the rollback change
// log is a parameter because the two routes using this helper send it under different names.
json RollbackAnswer(bool status, const std::string& message, const char* changeLogKey) {
    json j;
    j["status"] = status;
    j["message"] = message;
    json data;
    data["version"] = config::kVersion;
    data["change_log"] = config::kChangeLog;
    // Both rollback values are constants from the header, so the answer has the same data whether
    // the rollback succeeded, failed or was only asked about.
    data["rollback_version"] = kRollbackVersion;
    data[changeLogKey] = kRollbackChangeLog;
    j["data"] = data;
    return j;
}

// This answer has no "status" key: a client tells success by code 200. The failing and unset cases
// pass an empty sdp.
json SignalingAnswer(const std::string& sdp, int code, const std::string& message) {
    json j;
    j["sdp"] = sdp;
    j["code"] = code;
    j["message"] = message;
    return j;
}

// Failures pass an empty VirerudVersions, so "data" and its six keys are still present, with empty
// strings as values.
json VirerudVersionAnswer(bool status, int code, const std::string& message, const VirerudVersions& v) {
    json j;
    j["status"] = status;
    j["code"] = code;
    j["message"] = message;
    json data;
    data["gate"] = v.GateID;
    data["location"] = v.Location;
    data["virerud_version"] = v.VirerudVersion;
    data["ota_virerud_version"] = v.OtaVirerudVersion;
    data["fe_version"] = v.FeVersion;
    data["ota_fe_version"] = v.OtaFeVersion;
    j["data"] = data;
    return j;
}

// The ending shared by the routes with a plain answer: the refusal's text, or "success".
void AnswerOutcome(Response& res, logger::LoggerSync& log, const Result<>& done, logger::Level failLevel,
                   const std::string& failLine, const std::string& successLine) {
    // A failure is logged with the route's fixed line, while the slot's own error text goes only
    // into the answer. The level is the caller's choice: Info for the NFC status and restart
    // routes, Error for the others.
    if (!done) {
        log.Log(failLevel, failLine);
        return AnswerJson(res, PlainAnswer(false, done.error().text));
    }
    // An empty success line means no logging; the NFC status route uses that.
    if (!successLine.empty()) log.Info(successLine);
    AnswerJson(res, PlainAnswer(true, "success"));
}

}  // namespace

void ApiServer::RegisterRoutes() {
    auto& log = ServerLogger();
    HttpServer& s = *app;

    Post(s, "/api/v1/gate/set_state", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeSetGateState);
        if (!r) return;
        log.Infof("Gate State: %v", LogForm(*r));
        Result<> done;
        if (api_) done = api_->SetGateState(*r);
        AnswerOutcome(res, log, done, Level::Error, r->State + " gate failed", r->State + " gate success");
    });

    Post(s, "/api/v1/gate/set_lpr", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeSetLpr);
        if (!r) return;
        log.Infof("set LPR: %v", LogForm(*r));
        Result<> done;
        if (api_) done = api_->SetLpr(*r);
        AnswerOutcome(res, log, done, Level::Error, "set LPR failed", "set LPR success");
    });

    Post(s, "/api/v1/gate/set_nfc", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeSetNfc);
        if (!r) return;
        log.Infof("set NFC: %v", LogForm(*r));
        Result<> done;
        if (api_) done = api_->SetNfc(*r);
        AnswerOutcome(res, log, done, Level::Error, "set NFC failed", "set NFC success");
    });

    Post(s, "/api/v1/gate/set_nfc_status", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeNfcStatus);
        if (!r) return;
        Result<> done;
        if (api_) done = api_->SetNfcStatus(*r);
        AnswerOutcome(res, log, done, Level::Info, "update NFC Status Failed", "");
    });

    Post(s, "/api/v1/gate/set_parking_rate", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeSetParkingRate);
        if (!r) return;
        log.Infof("set parking rate: %v", LogForm(*r));
        Result<> done;
        if (api_) {
            const auto rate = RupiahFromText(r->ParkingRate, "parking_rate");
            const auto fine = RupiahFromText(r->AmountFine, "amount_fine");
            if (!rate) done = std::unexpected(rate.error());
            else if (!fine) done = std::unexpected(fine.error());
            else if (*rate + *fine > kMaxRupiah)
                done = Fail(Sprintf("invalid amount: parking_rate plus amount_fine is above %d rupiah", kMaxRupiah));
            else
                done = api_->SetParkingRate(*r, {.Rate = *rate, .Fine = *fine});
        }
        AnswerOutcome(res, log, done, Level::Error, "set parking rate failed", "set parking rate success");
    });

    Get(s, "/api/v1/gate/logger", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeGetLog);
        if (!r) return;
        log.Infof("get logger: %v", LogForm(*r));
        std::string extract;
        if (api_) {
            // The dates and hours become journalctl arguments: refuse anything but their plain form.
            Result<std::string> got = Fail("");
            if (auto checked = CheckLogRequest(*r); !checked) got = std::unexpected(checked.error());
            else got = api_->GetLog(*r);
            if (!got) {
                log.Error("get logger Failed");
                return AnswerJson(res, PlainAnswer(false, got.error().text));
            }
            extract = std::move(*got);
        }
        log.Info("get logger success");
        json j = PlainAnswer(true, "success");
        j["data"] = extract;
        AnswerJson(res, j);
    });

    Post(s, "/api/v1/gate/reset_transaction", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeResetTransaction);
        if (!r) return;
        log.Infof("reset transaction: %v", r->GateID);
        Result<> done;
        if (api_) done = api_->ResetTransaction(*r);
        AnswerOutcome(res, log, done, Level::Error, "reset member transaction failed",
                      "reset member transaction success");
    });

    // Answered on the connection's own thread: liveness never waits for a worker.
    Get(
        s, "/api/v1/gate/ping", [](const Request&, Response& res) { AnswerJson(res, PlainAnswer(true, "success")); },
        RunOn::IoThread);

    Post(s, "/api/v1/gate/set_lock_state", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeLockState);
        if (!r) return;
        log.Infof("set Virerud Lock State request: %v", r->State);
        Result<> done;
        if (api_) done = api_->SetLockState(*r);
        AnswerOutcome(res, log, done, Level::Error, "Set Virerud Lock State Failed",
                      "set Virerud Lock State success");
    });

    Post(s, "/api/v1/gate/restart_service", [this, &log](const Request&, Response& res) {
        log.Info("set virerud restart service");
        Result<> done;
        if (api_) done = api_->RestartService();
        AnswerOutcome(res, log, done, Level::Info, "set virerud restart failed", "set virerud restart success");
    });

    Get(s, "/api/v1/gate/get_gate_state", [this, &log](const Request&, Response& res) {
        log.Info("get Gate State Request");
        GatePositionState state;
        if (api_) {
            auto got = api_->GetGateState();
            if (!got) {
                log.Error("Get Gate State failed");
                return AnswerJson(res, PlainAnswer(false, got.error().text));
            }
            state = std::move(*got);
        }
        log.Info("get Gate State success");
        json j = PlainAnswer(true, "success");
        j["position"] = state.Position;
        j["state"] = state.LockState;
        AnswerJson(res, j);
    });

    Get(
        s, "/api/v1/gate/version",
        [](const Request&, Response& res) {
            AnswerJson(res, VersionAnswer(true, "success", config::kVersion, config::kChangeLog));
        },
        RunOn::IoThread);

    Post(s, "/api/v1/gate/ota", [this, &log](const Request& req, Response& res) {
        auto r = DecodeOrAnswer(req, res, DecodeFirmwareUpdate);
        if (!r) return;
        log.Infof("OTA firmware update request: %v", r->OtaUrl);
        // The address is fetched by the downloader: only web addresses, never local files.
        if (auto checked = CheckFirmwareUrl(r->OtaUrl); !checked) {
            log.Error("OTA firmware update failed: " + checked.error().text);
            return AnswerJson(res, PlainAnswer(false, checked.error().text));
        }
        std::string newVersion;
        if (api_) {
            Result<std::string> got = api_->FirmwareUpdate(*r);
            if (!got) {
                log.Error("OTA firmware update failed: " + got.error().text);
                return AnswerJson(res, PlainAnswer(false, got.error().text));
            }
            newVersion = std::move(*got);
        }
        log.Info("OTA firmware update success");
        AnswerJson(res, VersionAnswer(true, "success", newVersion, "restart service to load the change log"));
    });

    Get(s, "/api/v1/gate/is-rollbackable", [this](const Request&, Response& res) {
        const bool rollbackable = api_ ? api_->IsRollbackable().value_or(false) : false;
        const char* message = rollbackable
                                  ? "the virerud firmware is rollbackable"
                                  : "the virerud firmware is NOT rollbackable, you have to rollback manually";
        AnswerJson(res, RollbackAnswer(rollbackable, message, "rollback_change_log"));
    });

    Post(s, "/api/v1/gate/rollback", [this](const Request&, Response& res) {
        if (!api_) {
            return AnswerJson(res, RollbackAnswer(false,
                                                        "rollback failed. the app version is not changed. please check "
                                                        "the firmware version to check the firmware version anf change "
                                                        "logs",
                                                        "rolback_change_log"));
        }
        auto done = api_->Rollback();
        if (!done) {
            return AnswerJson(
                res, RollbackAnswer(false,
                                    Sprintf("rollback failed. the app version is not changed. error due to: %v",
                                            done.error().text),
                                    "rolback_change_log"));
        }
        AnswerJson(res, RollbackAnswer(true, "rollback successed. restart the app to complete the process",
                                             "rolback_change_log"));
    });

    Post(s, "/api/v1/gate/cv_loop_event", [this, &log](const Request& req, Response& res) {
        auto r = DecodeBody(req, DecodeCVLoopEvent);
        if (!r) return AnswerJson(res, PlainAnswer(false, r.error().text));
        log.Infof("cv as loop request: %v", LogForm(*r));
        if (!api_) {
            log.Warnf("cv as %s event is not implemented yet", r->LoopType);
            return AnswerJson(res, PlainAnswer(false, ""));
        }
        auto done = api_->CvLoopEvent(*r);
        if (!done) {
            const std::string message = Sprintf("cv as %s event failed: %v", r->LoopType, done.error().text);
            log.Info(message);
            return AnswerJson(res, PlainAnswer(false, message));
        }
        const std::string message = Sprintf("cv as %s event success", r->LoopType);
        log.Info(message);
        AnswerJson(res, PlainAnswer(true, message));
    });

    Post(s, "/api/v1/gate/cv_loop_state", [this, &log](const Request& req, Response& res) {
        auto r = DecodeBody(req, DecodeCVLoopState);
        if (!r) return AnswerJson(res, PlainAnswer(false, r.error().text));
        log.Infof("cv as loop request: %v", LogForm(*r));
        if (!api_) {
            log.Warn("cv as loop state is not implemented yet");
            return AnswerJson(res, PlainAnswer(false, ""));
        }
        auto done = api_->CvLoopState(*r);
        if (!done) {
            const std::string message = Sprintf("set cv loop state failed: %v", done.error().text);
            log.Error(message);
            return AnswerJson(res, PlainAnswer(false, message));
        }
        log.Info("set cv loop state success");
        AnswerJson(res, PlainAnswer(true, "set cv loop state success"));
    });

    Post(s, "/api/v1/gate/update-property", [this, &log](const Request& req, Response& res) {
        auto r = DecodeBody(req, DecodeUpdateProperty);
        if (!r) {
            log.Errorf("update property failed: %s", r.error().text);
            return AnswerJson(res, CodedAnswer(false, 400, r.error().text));
        }
        log.Infof("update property request: %s", LogForm(*r));
        if (!api_)
            return AnswerJson(res, CodedAnswer(false, 400, "Update property not implemented"));
        auto done = api_->UpdateProperty(*r);
        if (!done) {
            log.Error("update property failed");
            return AnswerJson(
                res, CodedAnswer(false, 500, Sprintf("update property failed: %s", done.error().text)));
        }
        log.Info("Update property success");
        AnswerJson(res, CodedAnswer(true, 200, "Data berhasil disinkron"));
    });

    Post(s, "/api/v1/gate/check-vehicle-lock", [this, &log](const Request& req, Response& res) {
        auto r = DecodeBody(req, DecodeVehicleLockCheck);
        if (!r) {
            log.Info("Vehicle lock check failed");
            return AnswerJson(res, CodedAnswer(false, 400, r.error().text));
        }
        log.Infof("vehicle lock check request: %v", LogForm(*r));
        if (!api_) return AnswerJson(res, CodedAnswer(false, 0, ""));
        auto done = api_->VehicleLockCheck(*r);
        if (!done) {
            log.Error("Vehicle lock check failed");
            return AnswerJson(
                res, CodedAnswer(false, 500, Sprintf("vehicle lock check failed: %s", done.error().text)));
        }
        log.Info("Vehicle lock check success");
        AnswerJson(res,
                         CodedAnswer(true, 200, r->IsLock ? "Kendaraan terkunci" : "Kendaraan tidak terkunci"));
    });

    Post(s, "/api/v1/intercom/signaling", [this, &log](const Request& req, Response& res) {
        auto r = DecodeBody(req, DecodeIntercomSignaling);
        if (!r)
            return AnswerJson(res,
                                    SignalingAnswer("", 500, Sprintf("Internal Server Error: %s", r.error().text)));
        log.Infof("intercom event request: %v", r->Sdp);
        if (!api_) return AnswerJson(res, SignalingAnswer("", 0, ""));
        auto answer = api_->IntercomSignaling(*r);
        if (!answer)
            return AnswerJson(
                res, SignalingAnswer("", 500, Sprintf("Internal Server Error: %s", answer.error().text)));
        AnswerJson(res, SignalingAnswer(*answer, 200, "Local Success Connect to Virerud"));
    });

    Get(s, "/api/v1/gate/virerud-version", [this, &log](const Request&, Response& res) {
        log.Info("get virerud version request");
        if (!api_) return AnswerJson(res, VirerudVersionAnswer(false, 0, "", {}));
        auto got = api_->GetVirerudVersion();
        if (!got) {
            log.Error("get virerud version failed");
            return AnswerJson(
                res, VirerudVersionAnswer(false, 500, Sprintf("get virerud version failed: %s", got.error().text), {}));
        }
        log.Info("get virerud version success");
        AnswerJson(res, VirerudVersionAnswer(true, 200, "get virerud version success", *got));
    });
}

}  // namespace virerud::server
