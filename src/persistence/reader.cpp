/*
 * Decodes MessagePack from a byte span for the codecs. A Reader hands out markers, big-endian
 * numbers and byte runs, with a one-marker put-back slot, and the field readers turn a marker into
 * a size, float, flag, list head, record or enum. Records are accepted as arrays, as maps keyed by
 * field name or position, or as bins whose bytes are the field values; enums as a bare name for
 * unit variants or a one-entry map for variants with content. Every failure goes through
 * read_error, with messages naming what was found and what was expected, floats and strings
 * rendered in a fixed text form.
 */
#include "persistence/reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/error.h"

namespace qm::persist {

namespace {

// ----------------------------------------------------------------- markers

enum class Kind : uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

// The fix-ranges are tested first since each spans many markers; the switch then sees only 0xc0 to
// 0xdf, so its default is left with 0xde and 0xdf.
Kind kind_of(uint8_t m) {
    if (m <= 0x7f) return Kind::UInt;
    if (m <= 0x8f) return Kind::Map;
    if (m <= 0x9f) return Kind::Array;
    if (m <= 0xbf) return Kind::Str;
    if (m >= 0xe0) return Kind::SInt;
    switch (m) {
        case 0xc0: return Kind::Nil;
        case 0xc1: return Kind::Reserved;
        case 0xc2:
        case 0xc3: return Kind::Bool;
        case 0xc4:
        case 0xc5:
        case 0xc6: return Kind::Bin;
        case 0xc7:
        case 0xc8:
        case 0xc9: return Kind::Ext;
        case 0xca: return Kind::F32;
        case 0xcb: return Kind::F64;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf: return Kind::UInt;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: return Kind::SInt;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: return Kind::Ext;
        case 0xd9:
        case 0xda:
        case 0xdb: return Kind::Str;
        case 0xdc:
        case 0xdd: return Kind::Array;
        default: return Kind::Map;  // 0xde, 0xdf
    }
}

// Fix markers show the count or value packed into them; every other marker lies in 0xc0 to 0xdf,
// which kNames covers in order by m - 0xc0.
std::string marker_name(uint8_t m) {
    if (m <= 0x7f) return format("FixPos({})", unsigned(m));
    if (m <= 0x8f) return format("FixMap({})", unsigned(m & 0x0f));
    if (m <= 0x9f) return format("FixArray({})", unsigned(m & 0x0f));
    if (m <= 0xbf) return format("FixStr({})", unsigned(m & 0x1f));
    if (m >= 0xe0) return format("FixNeg({})", int(static_cast<int8_t>(m)));
    static constexpr const char* kNames[] = {
        "Null",     "Reserved", "False",    "True",     "Bin8",     "Bin16",     "Bin32", "Ext8",  "Ext16",
        "Ext32",    "F32",      "F64",      "U8",       "U16",      "U32",       "U64",   "I8",    "I16",
        "I32",      "I64",      "FixExt1",  "FixExt2",  "FixExt4",  "FixExt8",   "FixExt16", "Str8", "Str16",
        "Str32",    "Array16",  "Array32",  "Map16",    "Map32"};
    return kNames[m - 0xc0];
}

[[noreturn]] void wrong_marker(uint8_t m) { read_error("wrong msgpack marker " + marker_name(m)); }

// -------------------------------------------------------------- the values

// A nil, boolean, integer or float value with its payload read.
struct Scalar {
    Kind kind = Kind::Nil;
    uint64_t u = 0;  // UInt
    int64_t i = 0;   // SInt
    float f32 = 0;   // F32
    double f64 = 0;  // F64, and F32 widened
    bool b = false;  // Bool
};

// Reads only the payload after the marker. Fix integers come from the marker itself; the rest read
// 1 to 8 big-endian bytes, signed ones cast to their width first so the sign extends, e.g. 0xd0
// then 0xff gives -1.
Scalar read_scalar(Reader& r, uint8_t m) {
    Scalar v;
    v.kind = kind_of(m);
    if (m <= 0x7f) {
        v.u = m;
    } else if (m >= 0xe0) {
        v.i = static_cast<int8_t>(m);
    } else {
        switch (m) {
            case 0xc2: v.b = false; break;
            case 0xc3: v.b = true; break;
            case 0xca:
                v.f32 = std::bit_cast<float>(static_cast<uint32_t>(r.read_be(4)));
                v.f64 = static_cast<double>(v.f32);
                break;
            case 0xcb: v.f64 = std::bit_cast<double>(r.read_be(8)); break;
            case 0xcc: v.u = r.read_be(1); break;
            case 0xcd: v.u = r.read_be(2); break;
            case 0xce: v.u = r.read_be(4); break;
            case 0xcf: v.u = r.read_be(8); break;
            case 0xd0: v.i = static_cast<int8_t>(r.read_be(1)); break;
            case 0xd1: v.i = static_cast<int16_t>(r.read_be(2)); break;
            case 0xd2: v.i = static_cast<int32_t>(r.read_be(4)); break;
            case 0xd3: v.i = static_cast<int64_t>(r.read_be(8)); break;
            default: break;  // nil
        }
    }
    return v;
}

// The length of a string, bin, array, map or extension: the marker's own, or
// its length field.
uint64_t read_length(Reader& r, uint8_t m) {
    if (m >= 0x80 && m <= 0x8f) return m & 0x0fu;
    if (m >= 0x90 && m <= 0x9f) return m & 0x0fu;
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1fu;
    switch (m) {
        case 0xc4:
        case 0xc7:
        case 0xd9: return r.read_be(1);
        case 0xc5:
        case 0xc8:
        case 0xda:
        case 0xdc:
        case 0xde: return r.read_be(2);
        case 0xc6:
        case 0xc9:
        case 0xdb:
        case 0xdd:
        case 0xdf: return r.read_be(4);
        // Fixext markers have no length field: their data is 1, 2, 4, 8 or 16 bytes, not counting
        // the type byte that follows the marker.
        case 0xd4: return 1;
        case 0xd5: return 2;
        case 0xd6: return 4;
        case 0xd7: return 8;
        default: return 16;  // 0xd8
    }
}

// The fewest decimal digits that read back to x, laid out positionally: no
// exponent, and ".0" after a whole number (1e23 is "100000000000000000000000.0",
// not its exact value 99999999999999991611392; 1e-7 is "0.0000001"). The
// digits come from the shortest scientific form, whose exponent places the point.
std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[32];
    // With no precision, to_chars gives the shortest digits that read back to x, and the
    // scientific form keeps one digit before the point so the exponent alone places it.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)dd
    const std::size_t e = sci.find('e');
    const std::size_t first = sci[0] == '-' ? 1 : 0;
    std::string digits;
    for (char c : sci.substr(first, e - first))
        if (c != '.') digits += c;
    int exponent = 0;
    // A '+' after the 'e' is stepped over because from_chars takes no leading plus; a '-' is
    // parsed with the number.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // The number of digits before the point.
    const long whole = long(exponent) + 1;
    // One '-' for a negative x, none otherwise.
    std::string out(first, '-');
    if (whole <= 0) {
        // For 1e-7 the digits are "1" and whole is -6, so six zeros after "0." give 0.0000001.
        out += "0." + std::string(std::size_t(-whole), '0') + digits;
    } else if (std::size_t(whole) >= digits.size()) {
        // For 1e23 the digits are "1" and whole is 24, so 23 zeros pad the digits and ".0" ends
        // them.
        out += digits + std::string(std::size_t(whole) - digits.size(), '0') + ".0";
    } else {
        // For 1.5 the digits are "15" and whole is 1, split into "1.5".
        out += digits.substr(0, std::size_t(whole)) + "." + digits.substr(std::size_t(whole));
    }
    return out;
}

// Phrases a scalar as the error messages name it; a nil, or any kind not listed, reads as "unit
// value".
std::string found_text(const Scalar& v) {
    switch (v.kind) {
        case Kind::UInt: return integer_text(v.u);
        case Kind::SInt: return format("integer `{}`", v.i);
        case Kind::F32:
        // An F32 prints through its widening to double, so the text is the shortest for the
        // double, which can carry more digits than the float needs.
        case Kind::F64: return "floating point `" + float_text(v.f64) + "`";
        case Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
        default: return "unit value";
    }
}

// Ext is the only other kind passed here, and is named as a newtype struct.
std::string container_text(Kind k) {
    if (k == Kind::Array) return "sequence";
    if (k == Kind::Map) return "map";
    return "newtype struct";
}

// ------------------------------------------------------------------- UTF-8

struct Utf8Fault {
    // Index of the first byte of the faulty sequence; every byte before it is valid.
    std::size_t valid_up_to;
    std::size_t error_len;  // 0: the data ends inside a sequence
};

// Walks the bytes one sequence at a time and stops at the first fault. Leads 0xc2 to 0xdf, 0xe0 to
// 0xef and 0xf0 to 0xf4 start 2, 3 and 4 byte sequences; any other non-ASCII lead is a fault of
// length 1.
std::optional<Utf8Fault> check_utf8(std::span<const uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const uint8_t first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t at = i;
        // Gives none past the end of the data, which turns into an error_len of 0, an unfinished
        // sequence.
        auto cont = [&](std::size_t k) -> std::optional<uint8_t> {
            if (at + k >= n) return std::nullopt;
            return s[at + k];
        };
        auto is_cont = [](uint8_t b) { return (b & 0xc0) == 0x80; };
        std::size_t width = 0;
        if (first >= 0xc2 && first <= 0xdf) width = 2;
        else if (first >= 0xe0 && first <= 0xef) width = 3;
        else if (first >= 0xf0 && first <= 0xf4) width = 4;
        if (width == 0) return Utf8Fault{at, 1};
        auto b1 = cont(1);
        if (!b1) return Utf8Fault{at, 0};
        // The second byte's range depends on the lead: after 0xe0 it must be 0xa0 to 0xbf to
        // refuse overlong forms, after 0xed 0x80 to 0x9f to refuse surrogates, after 0xf0 0x90 to
        // 0xbf, and after 0xf4 0x80 to 0x8f to stay below U+110000.
        bool second_ok;
        if (width == 2) second_ok = is_cont(*b1);
        else if (width == 3)
            second_ok = (first == 0xe0 && *b1 >= 0xa0 && *b1 <= 0xbf) ||
                        (first >= 0xe1 && first <= 0xec && is_cont(*b1)) ||
                        (first == 0xed && *b1 >= 0x80 && *b1 <= 0x9f) || (first >= 0xee && is_cont(*b1));
        else
            second_ok = (first == 0xf0 && *b1 >= 0x90 && *b1 <= 0xbf) ||
                        (first >= 0xf1 && first <= 0xf3 && is_cont(*b1)) ||
                        (first == 0xf4 && *b1 >= 0x80 && *b1 <= 0x8f);
        if (!second_ok) return Utf8Fault{at, 1};
        for (std::size_t k = 2; k < width; ++k) {
            auto b = cont(k);
            if (!b) return Utf8Fault{at, 0};
            // A bad later byte gives a fault whose length counts the bytes before it: for E2 82 41
            // the fault starts at E2 with length 2.
            if (!is_cont(*b)) return Utf8Fault{at, k};
        }
        i = at + width;
    }
    return std::nullopt;
}

[[noreturn]] void utf8_error(const Utf8Fault& f) {
    // Length 0 is reported as an incomplete sequence, any other with its byte count and start
    // index.
    if (f.error_len == 0)
        read_error(format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}",
                          f.valid_up_to));
    read_error(format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}", f.error_len,
                      f.valid_up_to));
}

std::string_view as_text(std::span<const uint8_t> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The bytes as text, each ill-formed sequence (or an unfinished one at the
// end) replaced by U+FFFD.
std::string lossy_text(std::span<const uint8_t> s) {
    std::string out;
    while (!s.empty()) {
        const auto fault = check_utf8(s);
        if (!fault) {
            out += as_text(s);
            break;
        }
        out += as_text(s.first(fault->valid_up_to));
        out += "\xef\xbf\xbd";
        // An unfinished sequence runs to the end, so all remaining bytes go and a single U+FFFD
        // stands for them; otherwise only error_len bytes are dropped and scanning resumes. For 61
        // FF 62 the text is "a", U+FFFD, "b".
        const std::size_t skip = fault->error_len == 0 ? s.size() - fault->valid_up_to : fault->error_len;
        s = s.subspan(fault->valid_up_to + skip);
    }
    return out;
}

// \u{1b}: a control character escaped by its code point in hex.
void append_escape(std::string& out, unsigned cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    if (cp >= 0x10) out += kHex[cp >> 4];
    out += kHex[cp & 0xf];
    out += '}';
}

// "string \"...\"" with quotes, backslashes and control characters escaped.
std::string string_text(std::string_view s) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned c = static_cast<unsigned char>(s[i]);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == 0) out += "\\0";
        else if (c < 0x20 || c == 0x7f) append_escape(out, c);
        else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
            // U+0080 to U+009F, the second block of control characters.
            append_escape(out, static_cast<unsigned char>(s[++i]));
        } else {
            // Every other byte, including the bytes of multi-byte UTF-8 sequences, is copied as it
            // is.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Fails for a value met where `expected` stands: its bytes are read, then the
// read fails as an invalid type; containers and extensions take a level
// first; a string that is no UTF-8 fails as such; Reserved on the marker.
[[noreturn]] void refuse_value(Reader& r, uint8_t m, std::string_view expected) {
    const Kind k = kind_of(m);
    switch (k) {
        // Reserved 0xc1 fails on its marker alone; every case ends in a call that never returns,
        // so none needs a break.
        case Kind::Reserved: wrong_marker(m);
        case Kind::Str:
        case Kind::Bin: {
            // The whole string or bin is read first; a bin is refused as a byte array, while a
            // string must be valid UTF-8 to be quoted in the message.
            const auto data = r.read_data(read_length(r, m));
            if (k == Kind::Bin) invalid_type("byte array", expected);
            if (auto f = check_utf8(data)) utf8_error(*f);
            invalid_type(string_text(as_text(data)), expected);
        }
        case Kind::Array:
        case Kind::Map:
        case Kind::Ext: {
            // Only the length field is read; the contents stay unread since the read fails here.
            read_length(r, m);
            Reader::Level level(r);
            invalid_type(container_text(k), expected);
        }
        default: invalid_type(found_text(read_scalar(r, m)), expected);
    }
}

// A map where a list stands: refused without taking a level.
[[noreturn]] void refuse_map(Reader& r, uint8_t m, std::string_view expected) {
    read_length(r, m);
    invalid_type("map", expected);
}

// A map key naming a field: its index, or none for a key naming no field.
std::optional<std::size_t> read_field_id(Reader& r, const RecordDesc& d) {
    const uint8_t m = r.take_marker();
    switch (kind_of(m)) {
        case Kind::Str:
        case Kind::Bin: {
            // A bin key is compared by its bytes just like a string, without any UTF-8 check.
            const std::string_view key = as_text(r.read_data(read_length(r, m)));
            for (std::size_t i = 0; i < d.fields.size(); ++i)
                if (d.fields[i] == key) return i;
            // A key naming no field gives none, and read_record skips its value.
            return std::nullopt;
        }
        case Kind::UInt: {
            // An integer key is a field's position, so 0 names the first field; one past the last
            // names no field.
            const uint64_t i = read_scalar(r, m).u;
            if (i < d.fields.size()) return static_cast<std::size_t>(i);
            return std::nullopt;
        }
        default: refuse_value(r, m, "field identifier");
    }
}

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string variant_list(const EnumDesc& d) {
    const auto& v = d.variants;
    if (v.size() == 1) return format("`{}`", v[0]);
    if (v.size() == 2) return format("`{}` or `{}`", v[0], v[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += format("`{}`", v[i]);
    }
    return out;
}

// A name matches only exactly. An unknown string must still be valid UTF-8 to be named in the
// error, while an unknown bin is shown lossily. An integer must be below the variant count: with
// two variants, 2 fails against "variant index 0 <= i < 2".
std::size_t read_variant_id(Reader& r, const EnumDesc& d) {
    const uint8_t m = r.take_marker();
    const Kind k = kind_of(m);
    switch (k) {
        case Kind::Str:
        case Kind::Bin: {
            const auto data = r.read_data(read_length(r, m));
            const std::string_view name = as_text(data);
            for (std::size_t i = 0; i < d.variants.size(); ++i)
                if (d.variants[i] == name) return i;
            std::string shown;
            if (k == Kind::Str) {
                if (auto f = check_utf8(data)) utf8_error(*f);
                shown = name;
            } else {
                shown = lossy_text(data);
            }
            read_error(format("unknown variant `{}`, expected {}", shown, variant_list(d)));
        }
        case Kind::UInt: {
            const Scalar v = read_scalar(r, m);
            if (v.u < d.variants.size()) return static_cast<std::size_t>(v.u);
            invalid_value(found_text(v), format("variant index 0 <= i < {}", d.variants.size()));
        }
        default: refuse_value(r, m, "variant identifier");
    }
}

}  // namespace

// ------------------------------------------------------------------ errors

void read_error(std::string message) { value_error(std::move(message)); }

void invalid_type(std::string_view found, std::string_view expected) {
    read_error(format("invalid type: {}, expected {}", found, expected));
}

void invalid_value(std::string_view found, std::string_view expected) {
    read_error(format("invalid value: {}, expected {}", found, expected));
}

void invalid_length(uint64_t n, std::string_view expected) {
    read_error(format("invalid length {}, expected {}", n, expected));
}

// Names only the expected count, not the count found.
void incorrect_length(uint64_t expected) { read_error(format("array had incorrect length, expected {}", expected)); }

std::string integer_text(uint64_t v) { return format("integer `{}`", v); }

// ---------------------------------------------------------------- the input

uint8_t Reader::take_marker() {
    // A marker handed back by put_back comes out before any new byte, so a caller can look at one
    // marker and leave it for the next read.
    if (slot_) {
        const uint8_t m = *slot_;
        slot_.reset();
        return m;
    }
    // No byte is consumed on failure, so pos_ never passes the end of the data.
    if (pos_ >= bytes_.size()) read_error("IO error while reading marker: failed to fill whole buffer");
    return bytes_[pos_++];
}

uint64_t Reader::read_be(int width) {
    const std::size_t w = static_cast<std::size_t>(width);
    // size - pos is compared with the width rather than pos + w with size, so the check cannot
    // overflow while pos_ stays within the data.
    if (bytes_.size() - pos_ < w) read_error("IO error while reading data: failed to fill whole buffer");
    uint64_t v = 0;
    // Bytes build most significant first: 01 02 reads as 0x0102.
    for (std::size_t k = 0; k < w; ++k) v = (v << 8) | bytes_[pos_ + k];
    pos_ += w;
    return v;
}

std::span<const uint8_t> Reader::read_data(uint64_t n) {
    // Running out inside a byte run reports an end of file, while a short number or skip reports
    // an unfilled buffer.
    if (bytes_.size() - pos_ < n) read_error("IO error while reading data: unexpected end of file");
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
}

void Reader::skip_exact(uint64_t n) {
    if (bytes_.size() - pos_ < n) read_error("IO error while reading data: failed to fill whole buffer");
    pos_ += static_cast<std::size_t>(n);
}

void Reader::depth_exceeded() { read_error("depth limit exceeded"); }

// ------------------------------------------------------------- field kinds

uint64_t read_any_size(Src s, std::string_view expected) {
    if (s.byte) return *s.byte;
    const uint8_t m = s.r.take_marker();
    switch (kind_of(m)) {
        case Kind::UInt: return read_scalar(s.r, m).u;
        case Kind::SInt: {
            const Scalar v = read_scalar(s.r, m);
            if (v.i < 0) invalid_value(found_text(v), expected);
            return static_cast<uint64_t>(v.i);
        }
        case Kind::F32:
        case Kind::F64:
        case Kind::Nil:
        case Kind::Bool: invalid_type(found_text(read_scalar(s.r, m)), expected);
        default: wrong_marker(m);
    }
}

// A byte from a bin cannot be an option. Nil gives none; any other marker is put back for
// read_size to take again with its payload.
std::optional<uint64_t> read_any_opt_size(Src s) {
    if (s.byte) invalid_type(integer_text(*s.byte), "option");
    const uint8_t m = s.r.take_marker();
    if (m == 0xc0) return std::nullopt;
    s.r.put_back(m);
    return read_size(s);
}

// Integers convert to double, which rounds those above 2^53; floats of either width come back as
// double.
double read_any_f64(Src s) {
    if (s.byte) return static_cast<double>(*s.byte);
    const uint8_t m = s.r.take_marker();
    switch (kind_of(m)) {
        case Kind::UInt: return static_cast<double>(read_scalar(s.r, m).u);
        case Kind::SInt: return static_cast<double>(read_scalar(s.r, m).i);
        case Kind::F32:
        case Kind::F64: return read_scalar(s.r, m).f64;
        case Kind::Nil:
        case Kind::Bool: invalid_type(found_text(read_scalar(s.r, m)), "f64");
        default: wrong_marker(m);
    }
}

namespace {

// The float nearest to x; beyond the float range an infinity of x's sign (a
// plain conversion is undefined there).
float narrow(double x) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on x rounds up.
    constexpr double kOverflow = 0x1.ffffffp+127;
    // 3.5e38 lies beyond kOverflow and gives infinity, while a value just above the largest float
    // but below the halfway point gives that float; exactly halfway rounds to even, which is the
    // infinity.
    if (std::isfinite(x) && std::fabs(x) > kMax) {
        const float big = std::fabs(x) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                    : std::numeric_limits<float>::max();
        return std::signbit(x) ? -big : big;
    }
    return static_cast<float>(x);
}

}  // namespace

float read_any_f32(Src s) {
    if (s.byte) return static_cast<float>(*s.byte);
    const uint8_t m = s.r.take_marker();
    switch (kind_of(m)) {
        // F32 is returned as read, without a trip through double; F64 goes through narrow.
        case Kind::UInt: return static_cast<float>(read_scalar(s.r, m).u);
        case Kind::SInt: return static_cast<float>(read_scalar(s.r, m).i);
        case Kind::F32: return read_scalar(s.r, m).f32;
        case Kind::F64: return narrow(read_scalar(s.r, m).f64);
        case Kind::Nil:
        case Kind::Bool: invalid_type(found_text(read_scalar(s.r, m)), "f32");
        default: wrong_marker(m);
    }
}

// Only a boolean marker reads, 0xc3 as true; integers, 0 and 1 among them, are type errors.
bool read_flag(Src s) {
    if (s.byte) invalid_type(integer_text(*s.byte), "a boolean");
    const uint8_t m = s.r.take_marker();
    switch (kind_of(m)) {
        case Kind::Bool: return m == 0xc3;
        case Kind::UInt:
        case Kind::SInt:
        case Kind::F32:
        case Kind::F64:
        case Kind::Nil: invalid_type(found_text(read_scalar(s.r, m)), "a boolean");
        default: wrong_marker(m);
    }
}

// As an array it needs exactly four u64 values: too few fail at the first missing one with the
// length found, too many fail after all four are read. As a bin, each of the first four bytes is
// one word and bytes past the fourth are ignored.
std::array<uint64_t, 4> read_words4(Src s) {
    static constexpr std::string_view kExpected = "an array of length 4";
    if (s.byte) invalid_type(integer_text(*s.byte), kExpected);
    std::array<uint64_t, 4> w{};
    const uint8_t m = s.r.take_marker();
    const Kind k = kind_of(m);
    if (k == Kind::Array) {
        const uint64_t n = read_length(s.r, m);
        Reader::Level level(s.r);
        for (std::size_t i = 0; i < 4; ++i) {
            if (i == n) invalid_length(n, kExpected);
            w[i] = read_size(Src{s.r}, "u64");
        }
        if (n > 4) incorrect_length(4);
        return w;
    }
    if (k == Kind::Bin) {
        const auto data = s.r.read_data(read_length(s.r, m));
        if (data.size() < 4) invalid_length(data.size(), kExpected);
        for (std::size_t i = 0; i < 4; ++i) w[i] = data[i];
        return w;
    }
    if (k == Kind::Map) refuse_map(s.r, m, kExpected);
    refuse_value(s.r, m, kExpected);
}

namespace detail {

// An array opens a level kept in the caller's optional, so the items are read within it; a bin
// gives its bytes, one item each, with no level taken. Maps and every other value fail.
ListHead read_list_head(Src s, std::optional<Reader::Level>& level) {
    if (s.byte) invalid_type(integer_text(*s.byte), "a sequence");
    const uint8_t m = s.r.take_marker();
    const Kind k = kind_of(m);
    ListHead h;
    if (k == Kind::Array) {
        h.count = read_length(s.r, m);
        level.emplace(s.r);
        return h;
    }
    if (k == Kind::Bin) {
        h.bin = s.r.read_data(read_length(s.r, m));
        h.count = h.bin.size();
        h.is_bin = true;
        return h;
    }
    if (k == Kind::Map) refuse_map(s.r, m, "a sequence");
    refuse_value(s.r, m, "a sequence");
}

}  // namespace detail

// ----------------------------------------------------------------- records

std::string length_text(const RecordDesc& d) {
    const std::size_t n = d.fields.size();
    return format("{} with {} {}", d.name, n, n == 1 ? "element" : "elements");
}

// An array holds the fields in table order: too few fail at the first absent one, extra entries
// fail after all fields are read. A bin gives each field one byte, in order; extra bytes are
// ignored.
void read_record(Src s, const RecordDesc& d, FnRef<void(std::size_t, Src)> field) {
    const std::size_t n_fields = d.fields.size();
    if (s.byte) invalid_type(integer_text(*s.byte), d.name);
    Reader& r = s.r;
    const uint8_t m = r.take_marker();
    const Kind k = kind_of(m);
    if (k == Kind::Array) {
        const uint64_t n = read_length(r, m);
        Reader::Level level(r);
        for (std::size_t i = 0; i < n_fields; ++i) {
            if (i == n) invalid_length(n, length_text(d));
            field(i, Src{r});
        }
        if (n > n_fields) incorrect_length(n_fields);
        return;
    }
    if (k == Kind::Bin) {
        const auto data = r.read_data(read_length(r, m));
        for (std::size_t i = 0; i < n_fields; ++i) {
            if (i == data.size()) invalid_length(data.size(), length_text(d));
            field(i, Src{r, data[i]});
        }
        return;
    }
    // A map is keyed by field name or position in any order; unknown keys have their values
    // skipped.
    if (k == Kind::Map) {
        const uint64_t n = read_length(r, m);
        Reader::Level level(r);
        uint32_t seen = 0;
        for (uint64_t e = 0; e < n; ++e) {
            const std::optional<std::size_t> id = read_field_id(r, d);
            if (!id) {
                skip_value(r);
                continue;
            }
            // One bit per field id; meeting the same field again fails as a duplicate, whether
            // named or numbered.
            const uint32_t bit = uint32_t{1} << *id;
            if (seen & bit) read_error(format("duplicate field `{}`", d.fields[*id]));
            seen |= bit;
            field(*id, Src{r});
        }
        // After all entries, each field neither seen nor set in optional_mask is reported missing.
        for (std::size_t i = 0; i < n_fields; ++i) {
            const uint32_t bit = uint32_t{1} << i;
            if (!(seen & bit) && !(d.optional_mask & bit)) read_error(format("missing field `{}`", d.fields[i]));
        }
        return;
    }
    refuse_value(r, m, d.name);
}

// ------------------------------------------------------------ enumerations

std::size_t read_enum(Src s, const EnumDesc& d, FnRef<void(std::size_t, Src)> content) {
    if (s.byte) invalid_type(integer_text(*s.byte), d.name);
    Reader& r = s.r;
    const uint8_t m = r.take_marker();
    if (kind_of(m) == Kind::Map) {
        const uint64_t n = read_length(r, m);
        if (n != 1) incorrect_length(n);
        const std::size_t v = read_variant_id(r, d);
        if (d.contents[v] == Content::Unit) {
            const uint8_t c = r.take_marker();
            // A unit variant in map form must have nil as its value; any other marker fails by
            // name.
            if (c != 0xc0) wrong_marker(c);
        } else {
            content(v, Src{r});
        }
        return v;
    }
    r.put_back(m);
    const std::size_t v = read_variant_id(r, d);
    // A bare id for a variant that carries a value fails as a unit variant met where a newtype or
    // struct variant was expected.
    if (d.contents[v] == Content::Value) invalid_type("unit variant", "newtype variant");
    if (d.contents[v] == Content::Fields) invalid_type("unit variant", "struct variant");
    return v;
}

std::size_t read_unit_enum(Src s, const EnumDesc& d) {
    return read_enum(s, d, [](std::size_t, Src) {});
}

// ------------------------------------------------------------ whole values

void skip_value(Reader& r) {
    const uint8_t m = r.take_marker();
    switch (kind_of(m)) {
        case Kind::Reserved: wrong_marker(m);
        case Kind::Str:
        case Kind::Bin: r.read_data(read_length(r, m)); return;
        case Kind::Array:
        case Kind::Map: {
            const uint64_t n = read_length(r, m);
            Reader::Level level(r);
            // A map skips keys and values alike: {a:1,b:2} has n = 2 and skips 4 values.
            const uint64_t items = kind_of(m) == Kind::Map ? 2 * n : n;
            for (uint64_t i = 0; i < items; ++i) skip_value(r);
            return;
        }
        case Kind::Ext: {
            const uint64_t n = read_length(r, m);
            Reader::Level level(r);
            r.skip_exact(1);  // the type byte
            r.skip_exact(n);
            return;
        }
        // Scalars read their payload to move past it; a nil reads nothing.
        default: read_scalar(r, m); return;
    }
}

}  // namespace qm::persist
