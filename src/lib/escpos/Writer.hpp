#pragma once
// One print job for an ESC/POS ticket printer: commands and text are appended to a buffer in
// memory, and Done sends the whole buffer to the printer at once.

#include "common/Result.hpp"
#include "lib/escpos/Sink.hpp"
#include "lib/logger/GoFormat.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace virerud::escpos {

class Writer {
public:
    // A job for the printer at `address`, delivered through `sink`.
    Writer(const UsbAddress& address, std::unique_ptr<Sink> sink);
    // A job whose sink could not be made: every send returns that error.
    Writer(const UsbAddress& address, Error sinkError);

    void SetUpsideDown(bool enabled);                // ESC { n
    void SetBold(bool enabled);                      // ESC E n
    void SetAlign(std::string_view align);           // ESC a n: "left", "center", "right"
    void SetCharCode(std::uint8_t code);             // ESC t n
    void SetLeftMargin(double inches);               // GS L nL nH, in 1/180 inch
    void SetAreaWidth(double inches);                // GS W nL nH, in 1/180 inch

    // Text in Code Page 437. On an error nothing of the text is appended.
    Result<> Text(std::string_view text);
    Result<> Textln(std::string_view text);
    template <class... A>
    Result<> Textf(std::string_view format, const A&... values) {
        return Text(logger::Sprintf(format, values...));
    }
    void NewLine();

    // A QR symbol (model 2, error correction H) of the content's bytes, unconverted. Fails, and
    // appends nothing, when the content is too long for one store command.
    Result<> Qr(std::string_view content, std::uint8_t size);

    void Print(std::uint8_t feed);  // ESC d n: print and feed n lines
    void Cut();                     // ESC m

    // Sends the whole job.
    Result<> Done();
    // Sends bytes straight to the printer.
    Result<> WriteRaw(std::span<const std::uint8_t> bytes);

    const std::vector<std::uint8_t>& Bytes() const { return buffer; }
    bool UpsideDown() const { return upsideDown; }
    const UsbAddress& Address() const { return address_; }

private:
    void Append(std::initializer_list<std::uint8_t> bytes);
    void AppendInches(std::uint8_t command, double inches);

    std::vector<std::uint8_t> buffer;
    UsbAddress address_;  // vid, pid, cfgNum, intfNum, intfAlt
    bool upsideDown = false;
    Result<std::unique_ptr<Sink>> sink_;
};

// A job for the printer with these ids, delivered through the sink the selection names.
Writer NewWriter(std::string_view sinkSelection, std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum, int intfAlt);

// The largest QR content one store command can carry (its length field counts 3 extra bytes).
inline constexpr std::size_t kMaxQrContent = 0xFFFF - 3;

}  // namespace virerud::escpos
