/*
 * Builds an ESC/POS job as bytes in memory and hands it to a sink. The setters, Text and Qr append
 * to the buffer in call order, and the printer obeys them in that order, so a setting must come
 * before the text it affects. Nothing reaches the sink until Done or WriteRaw, which is also where
 * an error from making the sink comes out.
 */
#include "lib/escpos/Writer.hpp"

#include "lib/escpos/Cp437.hpp"

#include <fmt/format.h>

#include <cmath>

namespace virerud::escpos {
namespace {

constexpr std::uint8_t ESC = 0x1B, GS = 0x1D;
constexpr double kUnitsPerInch = 180.0;

// Two-byte values go out low byte first: 0x0120 becomes 0x20, 0x01.
std::uint8_t Low(unsigned n) { return static_cast<std::uint8_t>(n & 0xFF); }
std::uint8_t High(unsigned n) { return static_cast<std::uint8_t>((n >> 8) & 0xFF); }

}  // namespace

Writer::Writer(const UsbAddress& address, std::unique_ptr<Sink> sink) : address_(address), sink_(std::move(sink)) {}

Writer::Writer(const UsbAddress& address, Error sinkError)
    : address_(address), sink_(std::unexpected(std::move(sinkError))) {}

Writer NewWriter(std::string_view sinkSelection, std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum, int intfAlt) {
    UsbAddress address{.vid = vid, .pid = pid, .cfgNum = cfgNum, .intfNum = intfNum, .intfAlt = intfAlt};
    auto sink = NewSink(sinkSelection, address);
    // The failure is stored in the writer rather than returned, so callers can build the job as
    // usual and handle one error when sending.
    if (!sink) return Writer(address, sink.error());
    return Writer(address, std::move(*sink));
}

void Writer::Append(std::initializer_list<std::uint8_t> bytes) { buffer.insert(buffer.end(), bytes); }

void Writer::SetUpsideDown(bool enabled) {
    upsideDown = enabled;
    Append({ESC, '{', static_cast<std::uint8_t>(enabled ? 1 : 0)});
}

void Writer::SetBold(bool enabled) { Append({ESC, 'E', static_cast<std::uint8_t>(enabled ? 1 : 0)}); }

void Writer::SetAlign(std::string_view align) {
    // Any other word appends nothing, so the previous alignment stays in force.
    if (align == "left") Append({ESC, 'a', 0});
    else if (align == "center") Append({ESC, 'a', 1});
    else if (align == "right") Append({ESC, 'a', 2});
}

void Writer::SetCharCode(std::uint8_t code) { Append({ESC, 't', code}); }

void Writer::AppendInches(std::uint8_t command, double inches) {
    // Truncated toward zero; a value beyond the two-byte field is held at its bound rather than wrapped.
    double units = std::trunc(inches * kUnitsPerInch);
    // Zero stays for negative input and for NaN, which fails both comparisons. As an example, 1.5
    // inches is 270 units, 0x010E, sent as 0x0E, 0x01.
    unsigned n = 0;
    if (units >= 0xFFFF) n = 0xFFFF;
    else if (units > 0) n = static_cast<unsigned>(units);
    Append({GS, command, Low(n), High(n)});
}

void Writer::SetLeftMargin(double inches) { AppendInches('L', inches); }
void Writer::SetAreaWidth(double inches) { AppendInches('W', inches); }

Result<> Writer::Text(std::string_view text) {
    auto converted = ToCp437(text);
    if (!converted) return std::unexpected(converted.error());
    // Reached only once the whole text has converted, so a failure leaves the buffer as it was.
    buffer.insert(buffer.end(), converted->begin(), converted->end());
    return {};
}

Result<> Writer::Textln(std::string_view text) {
    if (auto r = Text(text); !r) return r;
    return Text("\n");
}

void Writer::NewLine() { (void)Text("\n"); }

Result<> Writer::Qr(std::string_view content, std::uint8_t size) {
    if (content.size() > kMaxQrContent)
        return Fail(fmt::format("QR content of {} bytes is longer than {}", content.size(), kMaxQrContent));
    // The length also counts the three bytes 0x31 0x50 0x30 that precede the content: 100 bytes of
    // content give 103, sent as 0x67, 0x00.
    const unsigned storeLength = static_cast<unsigned>(content.size()) + 3;
    Append({GS, '(', 'k', 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});  // model 2
    Append({GS, '(', 'k', 0x03, 0x00, 0x31, 0x43, size});        // module size
    Append({GS, '(', 'k', 0x03, 0x00, 0x31, 0x45, 0x33});        // error correction H
    Append({GS, '(', 'k', Low(storeLength), High(storeLength), 0x31, 0x50, 0x30});
    // Raw bytes must follow the store command directly, exactly as many as it announced; otherwise
    // the printer would take later commands for content.
    buffer.insert(buffer.end(), content.begin(), content.end());
    Append({GS, '(', 'k', 0x03, 0x00, 0x31, 0x51, 0x30});  // print the stored symbol
    return {};
}

void Writer::Print(std::uint8_t feed) { Append({ESC, 'd', feed}); }

void Writer::Cut() { Append({ESC, 'm'}); }

// The buffer is not cleared, so a second call sends the same job again.
Result<> Writer::Done() { return WriteRaw(buffer); }

Result<> Writer::WriteRaw(std::span<const std::uint8_t> bytes) {
    if (!sink_) return std::unexpected(sink_.error());
    return (*sink_)->Send(bytes);
}

}  // namespace virerud::escpos
