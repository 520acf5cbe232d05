#pragma once
// A controller without its start-up: the display and the back end are in-process fakes on
// loopback, the GPIO is a simulated board file, prompts are recorded instead of played.

#include "backend/FakeBackend.hpp"
#include "display/ApiUI.hpp"
#include "config/Config.hpp"
#include "control/Controller.hpp"
#include "gpio/GpioHandler.hpp"
#include "icons/Icons.hpp"
#include "platform/gpio/SimGpio.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace virerud::control {

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';
        board = std::filesystem::temp_directory_path() / ("controller-board-" + std::to_string(::getpid()) + "-" + name);
        std::ofstream(board, std::ios::binary) << std::string(64, '\1') << std::string(192, '\0');

        config::Config cfg;
        cfg.BaseUrl = "http://icons.example";
        icons::InitIcons(cfg);

        LaneParts parts;
        parts.state = lane;
        parts.backend = NewBackendClient(backend.url());
        parts.display = display::NewApiUI(display.url());
        parts.display->SetMonitorStateGetter([] { return true; });
        ui = parts.display.get();
        parts.playPrompt = [this](const std::string& file) {
            std::lock_guard lock(mu);
            prompts.push_back(file);
        };
        auto sim = platform::gpio::SimGpio::Open(board.string());
        ASSERT_TRUE(sim.has_value()) << sim.error().text;
        parts.gpio = gpio::NewGpioHandler(backend::Pinout{}, std::make_unique<platform::gpio::SimGpio>(std::move(*sim)));
        parts.gpio->SetLoop1CvState(true);
        gpioHandler = parts.gpio.get();
        SetGateType("in");
        controller.emplace(ControllerEnvironment{.parts = std::move(parts)});
    }

    void TearDown() override { std::filesystem::remove(board); }

    static std::unique_ptr<backend::ApiClient> NewBackendClient(const std::string& url) {
        backend::ApiClientConfig c;
        c.BaseUrl = url;
        c.Timeout = 2;
        c.Username = "lane";
        c.Password = "secret";
        return backend::NewApiClient(c);
    }

    void SetGateType(const std::string& type) {
        lane->params.Write([&](backend::Gate& g, backend::Pinout&) {
            g.Type = type;
            g.GateID = "G1";
            g.Name = "Pintu";
            g.LocationName = "Sim Park";
        });
    }

    // The last screen sent to the display at that path, as JSON.
    nlohmann::json LastScreen(const std::string& path) {
        auto seen = display.Requests(path);
        if (seen.empty()) return nullptr;
        return nlohmann::json::parse(seen.back().body);
    }

    std::vector<std::string> Prompts() {
        // Prompts are played on tasks of their own.
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard lock(mu);
                if (!prompts.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mu);
        return prompts;
    }

    std::filesystem::path board;
    testing::FakeBackend display;
    testing::FakeBackend backend;
    std::mutex mu;
    std::vector<std::string> prompts;
    // The lane's state, seeded and read by the tests; the controller shares it.
    std::shared_ptr<LaneState> lane = std::make_shared<LaneState>();
    display::ApiUI* ui = nullptr;             // owned by the controller
    gpio::GpioHandler* gpioHandler = nullptr;  // owned by the controller
    std::optional<Controller> controller;
};

}  // namespace virerud::control
