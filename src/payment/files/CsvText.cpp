/*
 * Writes records as comma-separated lines and parses such text back into fields, so that quoting
 * added on the way out is undone on the way in. ReadCsvFile loads a whole file and hands it to
 * ParseCsv, which walks it once with a single position and a line counter used for error texts.
 * Records gather in memory, and the first error discards them all.
 */
#include "payment/files/CsvText.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <array>
#include <cerrno>

namespace virerud::payment::files {

namespace {

// White space at the start of a field, ASCII or one of the Unicode spaces in UTF-8.
bool StartsWithSpace(std::string_view f) {
    if (f.empty()) return false;
    switch (f[0]) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return true;
        default: break;
    }
    static constexpr std::array<std::string_view, 6> kFixed{"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F"};
    for (auto s : kFixed)
        if (f.starts_with(s)) return true;
    if (f.starts_with("\u205F") || f.starts_with("\u3000")) return true;
    // U+2000 .. U+200A: E2 80 80 .. E2 80 8A
    return f.size() >= 3 && static_cast<unsigned char>(f[0]) == 0xE2 && static_cast<unsigned char>(f[1]) == 0x80 &&
           static_cast<unsigned char>(f[2]) >= 0x80 && static_cast<unsigned char>(f[2]) <= 0x8A;
}

}  // namespace

bool FieldNeedsQuotes(std::string_view field) {
    // An empty field is written as nothing between its commas; the lone empty field is handled in
    // CsvLine.
    if (field.empty()) return false;
    if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return StartsWithSpace(field);
}

std::string CsvLine(std::span<const std::string> fields) {
    // A record of one empty field would be a blank line, which readers skip: quote it instead.
    if (fields.size() == 1 && fields[0].empty()) return "\"\"\n";
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // A comma precedes every field but the first, so a trailing empty field keeps its place.
        if (i > 0) out += ',';
        const std::string& f = fields[i];
        if (!FieldNeedsQuotes(f)) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            // The field 5" pipe comes out as "5"" pipe".
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += '\n';
    return out;
}

std::string CsvLine(std::span<const std::string_view> columns) {
    const std::vector<std::string> names(columns.begin(), columns.end());
    return CsvLine(std::span<const std::string>(names));
}

Result<std::vector<CsvRecord>> ParseCsv(std::string_view text) {
    std::vector<CsvRecord> records;
    std::size_t pos = 0;
    int line = 1;
    const auto fail = [&](int at, std::string_view what) {
        return Fail(logger::Sprintf("parse error on line %d: %s", at, what));
    };
    while (pos < text.size()) {
        // Blank line.
        if (text[pos] == '\n' || (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n')) {
            // A CR is skipped here only with its line feed; a lone CR is treated as field text.
            pos += text[pos] == '\r' ? 2 : 1;
            ++line;
            continue;
        }
        // Kept because a quoted field may span lines: errors about the whole record name the line
        // it starts on.
        const int recordLine = line;
        CsvRecord record;
        // Each pass takes one field and its separator. After a comma another pass always runs, so
        // a, at the end of the text gives two fields, the second empty.
        for (;;) {
            std::string field;
            bool endOfRecord = false;
            if (pos < text.size() && text[pos] == '"') {
                ++pos;
                for (;;) {
                    if (pos >= text.size()) return fail(recordLine, "extraneous or missing \" in quoted-field");
                    const char c = text[pos++];
                    if (c == '\n') ++line;
                    if (c != '"') {
                        field += c;
                        continue;
                    }
                    // A doubled quote is one literal quote and the field goes on; a single one
                    // closes it. Thus "a""b" reads as a"b.
                    if (pos < text.size() && text[pos] == '"') {
                        field += '"';
                        ++pos;
                        continue;
                    }
                    break;
                }
                if (pos < text.size() && text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
                if (pos >= text.size()) {
                    endOfRecord = true;
                } else if (text[pos] == ',') {
                    ++pos;
                } else if (text[pos] == '\n') {
                    ++pos;
                    ++line;
                    endOfRecord = true;
                } else {
                    // Text after a closing quote, as in "a"b, is refused rather than joined on.
                    return fail(line, "extraneous or missing \" in quoted-field");
                }
            } else {
                const std::size_t end = text.find_first_of(",\n", pos);
                std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
                if (raw.find('"') != std::string_view::npos) return fail(line, "bare \" in non-quoted-field");
                if (end == std::string_view::npos) {
                    pos = text.size();
                    endOfRecord = true;
                } else {
                    pos = end + 1;
                    if (text[end] == '\n') {
                        ++line;
                        endOfRecord = true;
                        // Only the last field of a line can carry the CR of a CRLF ending, so a,b
                        // with that ending gives a and b.
                        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
                    }
                }
                field.assign(raw);
            }
            record.push_back(std::move(field));
            if (endOfRecord) break;
        }
        // The first record sets the width: after a,b a line holding only c fails.
        if (!records.empty() && record.size() != records.front().size())
            return fail(recordLine, "wrong number of fields");
        records.push_back(std::move(record));
    }
    return records;
}

Result<std::vector<CsvRecord>> ReadCsvFile(const std::string& path) {
    auto text = platform::file::ReadAll(path);
    if (!text) {
        // Only absence counts as empty; other read failures are returned, so an unreadable file is
        // not taken for one without records.
        if (text.error().code == ENOENT) return std::vector<CsvRecord>{};
        return Fail(text.error().Text());
    }
    return ParseCsv(*text);
}

}  // namespace virerud::payment::files
