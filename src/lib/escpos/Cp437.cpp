#include "lib/escpos/Cp437.hpp"

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace virerud::escpos {
namespace {

// A conversion descriptor for one call; iconv keeps shift state in it, so it is never shared.
class Converter {
public:
    Converter() : cd_(iconv_open("CP437", "UTF-8")) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

}  // namespace

Result<std::string> ToCp437(std::string_view utf8) {
    Converter conv;
    if (!conv.ok()) return Fail(fmt::format("code page 437 conversion unavailable: {}", std::strerror(errno)));

    // Code Page 437 has one byte per character, so the output is never longer than the input.
    std::string out(utf8.size(), '\0');
    auto* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    if (iconv(conv.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        std::size_t at = utf8.size() - inLeft;
        if (errno == EILSEQ)
            return Fail(fmt::format("text cannot be printed in code page 437: unsupported character at byte {}", at));
        if (errno == EINVAL) return Fail(fmt::format("text cannot be printed: incomplete character at byte {}", at));
        return Fail(fmt::format("code page 437 conversion failed: {}", std::strerror(errno)));
    }
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace virerud::escpos
