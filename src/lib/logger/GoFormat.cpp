/*
 * Formats text in the manner of Go's fmt package from a list of typed arguments. SprintfArgs walks
 * the format string, gathers flags, width and precision into a Spec, and passes it with the next
 * argument to FormatOne, which picks the conversion by verb and pads the result. A verb that does
 * not suit its argument, a missing argument or a surplus one is written into the output as a %!
 * note instead of being raised as an error. SprintArgs has no format and joins the default forms.
 */
#include "lib/logger/GoFormat.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace virerud::logger {

// These are Go's type names, shown inside the %! notes, as in "%!d(string=hi)".
std::string_view FmtArg::typeName() const {
    switch (kind_) {
    case Kind::Text: return "string";
    case Kind::Signed: return "int";
    case Kind::Unsigned: return "uint";
    case Kind::Float: return "float64";
    case Kind::Bool: return "bool";
    }
    return "?";
}

namespace {

struct Spec {
    bool minus = false, plus = false, space = false, zero = false, sharp = false;
    // -1 means not given, which for precision must stay distinct from an explicit 0.
    int width = -1;
    int precision = -1;
};

// Fills body up to the width and never shortens it. The minus flag is tested first, so it wins
// over zero: "%-05d" of 7 gives 7 and four spaces, while "%05d" of -7 gives "-0007".
std::string Pad(std::string body, const Spec& spec, bool numeric) {
    if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) return body;
    const std::size_t fill = static_cast<std::size_t>(spec.width) - body.size();
    if (spec.minus) return body + std::string(fill, ' ');
    if (spec.zero && numeric) {
        // Zero padding goes after the sign.
        std::size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        body.insert(at, fill, '0');
        return body;
    }
    return std::string(fill, ' ') + body;
}

std::string Signed(std::int64_t v, const Spec& spec) {
    std::string s = fmt::format("{}", v);
    // Plus wins over space, and a negative number already carries its own sign.
    if (v >= 0 && spec.plus) s.insert(0, "+");
    else if (v >= 0 && spec.space) s.insert(0, " ");
    return s;
}

// Go prints floats in %v with the shortest representation, switching to an exponent for very
// large or small magnitudes.
std::string ShortestFloat(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // Zero must be caught here, or its magnitude below 1e-4 would send it to the exponent form.
    if (f == 0) return std::signbit(f) ? "-0" : "0";
    const double mag = std::fabs(f);
    if (mag < 1e-4 || mag >= 1e21) {
        std::string s = fmt::format("{:e}", f);
        // fmt's {:e} has six digits; find the shortest that round-trips instead.
        for (int p = 0; p < 17; ++p) {
            // Tries one more digit each round until the text reads back as the same double: 1.5e-7
            // fails with no decimals and stops at "1.5e-07". The last round has 17 significant
            // digits, enough for any double.
            std::string t = fmt::format("{:.{}e}", f, p);
            if (std::strtod(t.c_str(), nullptr) == f) { s = t; break; }
        }
        return s;
    }
    std::string s = fmt::format("{}", f);
    // Go prints whole floats without a fraction, so a trailing ".0" is cut where there is one.
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; they pass through
    // unchanged and UTF-8 text survives.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
            else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The note carries the plain default form; the flags and width of the verb are not applied to it.
std::string BadVerb(char verb, const FmtArg& arg) {
    return fmt::format("%!{}({}={})", verb, arg.typeName(), DefaultForm(arg));
}

std::string FormatOne(char verb, const Spec& spec, const FmtArg& arg) {
    using K = FmtArg::Kind;
    switch (verb) {
    case 'v':
        if (arg.kind() == K::Signed) return Pad(Signed(arg.asSigned(), spec), spec, true);
        if (arg.kind() == K::Float && spec.precision >= 0)
            return Pad(fmt::format("{:.{}g}", arg.asFloat(), spec.precision), spec, true);
        // Text and booleans count as non-numeric, so the zero flag pads them with spaces.
        return Pad(DefaultForm(arg), spec, arg.kind() != K::Text && arg.kind() != K::Bool);
    case 's': {
        if (arg.kind() != K::Text) return BadVerb(verb, arg);
        std::string t = arg.text();
        // Precision cuts before width pads: "%5.3s" of "abcdef" gives two spaces and "abc".
        if (spec.precision >= 0 && static_cast<int>(t.size()) > spec.precision) t.resize(spec.precision);
        return Pad(t, spec, false);
    }
    case 'q':
        if (arg.kind() != K::Text) return BadVerb(verb, arg);
        return Pad(Quote(arg.text()), spec, false);
    case 'd':
        if (arg.kind() == K::Signed) {
            std::string s = Signed(arg.asSigned(), spec);
            // For integers, precision is the least number of digits, not counting the sign: "%.3d"
            // of -7 gives "-007".
            if (spec.precision >= 0) {
                const std::int64_t v = arg.asSigned();
                // The magnitude in unsigned arithmetic: the most negative value has no positive twin.
                const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
                std::string digits = fmt::format("{}", magnitude);
                if (static_cast<int>(digits.size()) < spec.precision)
                    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
                s = (arg.asSigned() < 0 ? "-" : "") + digits;
            }
            // An explicit precision turns zero padding off: "%08.3d" of 7 gives five spaces and
            // "007".
            return Pad(s, spec, spec.precision < 0);
        }
        if (arg.kind() == K::Unsigned) return Pad(fmt::format("{}", arg.asUnsigned()), spec, true);
        return BadVerb(verb, arg);
    case 't':
        if (arg.kind() != K::Bool) return BadVerb(verb, arg);
        return Pad(arg.asBool() ? "true" : "false", spec, false);
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
        double f;
        // Integers are not converted to float: "%f" of the integer 3 gives "%!f(int=3)".
        if (arg.kind() == K::Float) f = arg.asFloat();
        else return BadVerb(verb, arg);
        std::string s;
        // Without a precision, g takes the shortest form that reads back, while e and f use six
        // decimals.
        if (verb == 'g') s = spec.precision < 0 ? ShortestFloat(f) : fmt::format("{:.{}g}", f, spec.precision);
        else if (verb == 'e') s = fmt::format("{:.{}e}", f, spec.precision < 0 ? 6 : spec.precision);
        else s = fmt::format("{:.{}f}", f, spec.precision < 0 ? 6 : spec.precision);
        if (f >= 0 && spec.plus) s.insert(0, "+");
        return Pad(s, spec, true);
    }
    case 'x':
    case 'X': {
        const bool upper = verb == 'X';
        std::string s;
        if (arg.kind() == K::Signed) {
            const std::int64_t v = arg.asSigned();
            // Hex is written as sign and magnitude, not two's complement: -255 gives "-ff".
            // Negating in unsigned arithmetic also covers the most negative value.
            const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            s = (v < 0 ? "-" : "") + (upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag));
        } else if (arg.kind() == K::Unsigned) {
            s = upper ? fmt::format("{:X}", arg.asUnsigned()) : fmt::format("{:x}", arg.asUnsigned());
        } else if (arg.kind() == K::Text) {
            // Text is dumped byte by byte, two digits each, so "Hi" becomes "4869".
            for (unsigned char c : arg.text()) s += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        } else {
            return BadVerb(verb, arg);
        }
        // The prefix goes behind a minus sign: "%#x" of -255 gives "-0xff".
        if (spec.sharp) s.insert(s[0] == '-' ? 1 : 0, upper ? "0X" : "0x");
        return Pad(s, spec, arg.kind() != K::Text);
    }
    case 'c':
        if (arg.kind() == K::Signed || arg.kind() == K::Unsigned) {
            const auto code = static_cast<char32_t>(arg.kind() == K::Signed ? arg.asSigned() : arg.asUnsigned());
            std::string s;
            // Encodes the code point as UTF-8, with one to four bytes by range: 0xE9 takes the
            // two-byte branch and becomes 0xC3, 0xA9.
            if (code < 0x80) s += static_cast<char>(code);
            else if (code < 0x800) { s += static_cast<char>(0xC0 | (code >> 6)); s += static_cast<char>(0x80 | (code & 0x3F)); }
            else if (code < 0x10000) { s += static_cast<char>(0xE0 | (code >> 12)); s += static_cast<char>(0x80 | ((code >> 6) & 0x3F)); s += static_cast<char>(0x80 | (code & 0x3F)); }
            else { s += static_cast<char>(0xF0 | (code >> 18)); s += static_cast<char>(0x80 | ((code >> 12) & 0x3F)); s += static_cast<char>(0x80 | ((code >> 6) & 0x3F)); s += static_cast<char>(0x80 | (code & 0x3F)); }
            return Pad(s, spec, false);
        }
        return BadVerb(verb, arg);
    default:
        return BadVerb(verb, arg);
    }
}

}  // namespace

// The form without flags or width, shared by %v, the %! notes and SprintArgs.
std::string DefaultForm(const FmtArg& arg) {
    switch (arg.kind()) {
    case FmtArg::Kind::Text: return arg.text();
    case FmtArg::Kind::Signed: return fmt::format("{}", arg.asSigned());
    case FmtArg::Kind::Unsigned: return fmt::format("{}", arg.asUnsigned());
    case FmtArg::Kind::Float: return ShortestFloat(arg.asFloat());
    case FmtArg::Kind::Bool: return arg.asBool() ? "true" : "false";
    }
    return {};
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    // Index of the next unused argument. Both verbs and "*" advance it, and what remains past it
    // at the end is reported as extra.
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (++i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec spec;
        // Flags may come in any order. A leading 0 is taken here, before the width is read, so
        // "%05d" means the zero flag and width 5.
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-') spec.minus = true;
            else if (f == '+') spec.plus = true;
            else if (f == ' ') spec.space = true;
            else if (f == '0') spec.zero = true;
            else if (f == '#') spec.sharp = true;
            else break;
        }
        // Widths and precisions beyond a million are refused as Go refuses them: a literal one
        // swallows the rest of the format, one from an operand is reported; either way nothing
        // pads a line to gigabytes.
        constexpr std::int64_t kMaxNumber = 1'000'000;
        // Reads one width or precision at i, either digits or "*", and leaves i on the character
        // after it.
        auto number = [&](int& into, std::string_view bad) {
            if (i < format.size() && format[i] == '*') {
                if (next < args.size() && args[next].kind() == FmtArg::Kind::Signed) {
                    const std::int64_t v = args[next].asSigned();
                    if (v > kMaxNumber || v < -kMaxNumber) out += bad;
                    else into = static_cast<int>(v);
                }
                // Moves past the operand so the verb takes the following one: "%*d" with 5 and 42
                // gives three spaces and "42".
                ++next;
                ++i;
                return;
            }
            bool any = false;
            int v = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                // Tested before multiplying, so v cannot overflow an int. Jumping to the end of
                // the format makes the check after the precision write the NOVERB note.
                if (v > kMaxNumber) {
                    i = format.size();
                    return;
                }
                v = v * 10 + (format[i] - '0');
                ++i;
                any = true;
            }
            // Without digits the preset value stays: -1 for a width, 0 for a precision.
            if (any) into = v;
        };
        number(spec.width, "%!(BADWIDTH)");
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A dot alone means precision 0, so "%.f" of 2.7 gives "3".
            spec.precision = 0;
            number(spec.precision, "%!(BADPREC)");
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = format[i];
        // "%%" must be handled before the argument check, since it uses no argument.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += fmt::format("%!{}(MISSING)", verb);
            continue;
        }
        out += FormatOne(verb, spec, args[next++]);
    }
    // Surplus arguments are listed with their types: "%d" with 1 and "x" gives "1%!(EXTRA
    // string=x)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += fmt::format("{}={}", args[k].typeName(), DefaultForm(args[k]));
        }
        out += ")";
    }
    return out;
}

std::string SprintArgs(std::span<const FmtArg> args) {
    std::string out;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const bool isText = args[k].kind() == FmtArg::Kind::Text;
        // As in Go's Sprint, a space goes only between two neighbours that are both not text: "a",
        // 1, 2, "b" gives "a1 2b".
        if (k > 0 && !isText && args[k - 1].kind() != FmtArg::Kind::Text) out += ' ';
        out += DefaultForm(args[k]);
    }
    return out;
}

}  // namespace virerud::logger
