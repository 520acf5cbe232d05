/*
 * Turns the board's settings strings into device objects. Most methods build a new object per call
 * and pass it to the caller, while the GPIO block is opened once, kept here, and then moved out by
 * TakeGpio.
 */
#include "board/Devices.hpp"

#include "audio/Audio.hpp"
#include "companion/CompanionSocket.hpp"
#include "intercom/OpenAudioBackend.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "lib/paymentreader/Reader.hpp"
#include "platform/gpio/OpenGpio.hpp"
#include "printer/Printer.hpp"
#include "qr/OpenScanner.hpp"

namespace virerud::board {

Devices::Devices(Board board) : board_(std::move(board)), gpio_(std::unique_ptr<platform::gpio::GpioBackend>()) {}

// Defined here because destroying gpio_ needs the complete GpioBackend type, which the header only
// forward-declares.
Devices::~Devices() = default;

platform::gpio::GpioBackend* Devices::OpenGpio() {
    if (!gpioOpened_) {
        gpio_ = platform::gpio::OpenGpio(board_.gpio);
        gpioOpened_ = true;
    }
    // Null after a failed open or once the block was taken; the pointer is borrowed, and TakeGpio
    // moves its ownership on.
    return gpio_ ? gpio_->get() : nullptr;
}

Result<std::unique_ptr<platform::gpio::GpioBackend>> Devices::TakeGpio() {
    (void)OpenGpio();
    auto taken = std::move(gpio_);
    // A moved-from Result would still count as a success holding a null pointer, so an error
    // replaces it for later calls.
    gpio_ = std::unexpected(Error{"the GPIO block was handed over already"});
    return taken;
}

std::unique_ptr<printer::Printer> Devices::Printer() const {
    return std::make_unique<printer::Printer>(board_.printer);
}

std::unique_ptr<audio::Audio> Devices::Speaker() const { return std::make_unique<audio::Audio>(board_.alsaPcm); }

Result<std::unique_ptr<intercom::AudioBackend>> Devices::IntercomAudio() const {
    return intercom::OpenAudioBackend(board_.audio);
}

qr::ScannerOpener Devices::QrScanner(const qr::UsbScannerIds& ids) const {
    auto opener = qr::ScannerOpenerFor(board_.qr, ids);
    if (opener) return std::move(*opener);
    // The failure is kept until the opener is called; it owns a copy of the text, since the local
    // result is gone by then.
    return [text = opener.error().text]() -> qr::ScannerResult<std::unique_ptr<qr::ScannerDevice>> {
        return std::unexpected(qr::ScannerError{qr::ScannerError::Kind::Open, text});
    };
}

payment::ReaderOpener Devices::CardLine() const { return payment::ReaderOpener(paymentreader::NewReader); }

// The deleter does nothing, so the shared pointer never frees a logger it does not own.
std::unique_ptr<companion::CompanionSocket> Devices::CompanionSocket(logger::LoggerSync& log) const {
    // The controller's logger outlives the socket.
    auto shared = std::shared_ptr<logger::LoggerSync>(&log, [](logger::LoggerSync*) {});
    return std::make_unique<companion::CompanionSocket>(
        shared, companion::CompanionSocketOptions{.socketPath = board_.SystemPath(companion::kSocketPath)});
}

}  // namespace virerud::board
