#pragma once
// The lane's field devices, opened in one place: each from the board's choice of backend (the
// real device or its simulated form, see Board) and, where the device needs them, the gate's
// settings. The controller asks for each at its step of the start-up and owns what it gets; the
// order of those steps stays the controller's.

#include "board/Board.hpp"
#include "common/Result.hpp"
#include "payment/STI.hpp"
#include "qr/ScannerDevice.hpp"
#include "qr/UsbScanner.hpp"

#include <cstdint>
#include <memory>

namespace virerud::platform::gpio { class GpioBackend; }
namespace virerud::printer { class Printer; }
namespace virerud::audio { class Audio; }
namespace virerud::intercom { class AudioBackend; }
namespace virerud::companion { class CompanionSocket; }
namespace virerud::logger { class LoggerSync; }

namespace virerud::board {

class Devices {
public:
    explicit Devices(Board board);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    const Board& board() const { return board_; }

    // The GPIO block: opened once, first thing, so the previous run's relays can be driven low
    // before any network call; the sampler takes it once the pins are known. The second call
    // hands over what the first opened (or why it could not).
    platform::gpio::GpioBackend* OpenGpio();
    Result<std::unique_ptr<platform::gpio::GpioBackend>> TakeGpio();

    // The ticket printer (its USB ids are set from the gate's settings when they arrive).
    std::unique_ptr<printer::Printer> Printer() const;
    // The voice prompts' sound card; it starts when the prompts are initialised.
    std::unique_ptr<audio::Audio> Speaker() const;
    // The intercom's microphone and speaker.
    Result<std::unique_ptr<intercom::AudioBackend>> IntercomAudio() const;
    // The QR scanner as the reader thread opens it (again after a loss). A board naming no
    // scanner backend we know gets one that never opens.
    qr::ScannerOpener QrScanner(const qr::UsbScannerIds& ids) const;
    // The card reader's serial line, named by the gate's payment port.
    payment::ReaderOpener CardLine() const;
    // The companion's local socket.
    std::unique_ptr<companion::CompanionSocket> CompanionSocket(logger::LoggerSync& log) const;

private:
    Board board_;
    bool gpioOpened_ = false;
    Result<std::unique_ptr<platform::gpio::GpioBackend>> gpio_;
};

}  // namespace virerud::board
