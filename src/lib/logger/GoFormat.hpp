#pragma once
// Printf-style and print-style formatting with the semantics of the verbs our log texts and wire
// texts are written in: %s %d %v %t %f (with flags, width and precision), %x %X %q %c %%.
// Every value is first reduced to one of a few kinds (text, signed, unsigned, float, bool), so a
// format string behaves the same whatever C++ type carries the value.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace virerud::logger {

// One formatted operand.
class FmtArg {
public:
    enum class Kind { Text, Signed, Unsigned, Float, Bool };

    template <class T>
    FmtArg(const T& value) { Assign(value); }  // NOLINT: implicit on purpose, used by the packs

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::int64_t asSigned() const { return i_; }
    std::uint64_t asUnsigned() const { return u_; }
    double asFloat() const { return f_; }
    bool asBool() const { return b_; }
    // Go's name of the operand's type, for "%!d(string=abc)" style reports.
    std::string_view typeName() const;

private:
    template <class T>
    void Assign(const T& value) {
        using D = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<D, bool>) {
            kind_ = Kind::Bool;
            b_ = value;
        } else if constexpr (std::is_same_v<D, char>) {
            kind_ = Kind::Text;
            text_.assign(1, value);
        } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
            kind_ = Kind::Signed;
            i_ = value;
        } else if constexpr (std::is_integral_v<D>) {
            kind_ = Kind::Unsigned;
            u_ = value;
        } else if constexpr (std::is_enum_v<D>) {
            kind_ = Kind::Signed;
            i_ = static_cast<std::int64_t>(value);
        } else if constexpr (std::is_floating_point_v<D>) {
            kind_ = Kind::Float;
            f_ = static_cast<double>(value);
        } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
            kind_ = Kind::Text;
            text_ = std::string(std::string_view(value));
        } else if constexpr (requires { { value.message() } -> std::convertible_to<std::string>; }) {
            kind_ = Kind::Text;  // error values print their message
            text_ = value.message();
        } else if constexpr (requires { { value.text } -> std::convertible_to<std::string>; }) {
            kind_ = Kind::Text;
            text_ = value.text;
        } else {
            static_assert(sizeof(D) == 0, "type cannot be formatted");
        }
    }

    Kind kind_ = Kind::Text;
    std::string text_;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double f_ = 0;
    bool b_ = false;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
std::string SprintArgs(std::span<const FmtArg> args);
// The default form of one value (what %v prints).
std::string DefaultForm(const FmtArg& arg);

// Sprintf("%s took %d ms", name, 12)
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return SprintfArgs(format, {});
    } else {
        const FmtArg packed[] = {FmtArg(args)...};
        return SprintfArgs(format, packed);
    }
}

// Sprint("a", 1, 2) == "a1 2": operands side by side, a space between two neighbours only when
// neither of them is a text.
template <class... A>
std::string Sprint(const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return {};
    } else {
        const FmtArg packed[] = {FmtArg(args)...};
        return SprintArgs(packed);
    }
}

}  // namespace virerud::logger
