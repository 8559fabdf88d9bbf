#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes DNS messages for the mDNS tests, byte by byte as the wire has them
// (big-endian numbers, length-prefixed labels, 0xc0 pointers). Written
// apart from the client's own codec, so that the two check each other.
namespace mdnstest {

using Bytes = std::vector<uint8_t>;

// Record types by their numbers on the wire.
constexpr unsigned typeA = 1, typePTR = 12, typeTXT = 16, typeAAAA = 28, typeSRV = 33;

struct Wire {
    Bytes b;
    Wire& u8(unsigned v)
    {
        b.push_back(uint8_t(v));
        return *this;
    }
    Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
    Wire& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Wire& text(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Wire& label(const std::string& s) { return u8(unsigned(s.size())).text(s); }
    // "a.b.c" as labels and the final zero byte.
    Wire& name(const std::string& dotted)
    {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            label(dotted.substr(start, dot - start));
            start = dot + 1;
        }
        return u8(0);
    }
    Wire& pointer(unsigned offset) { return u16(0xc000 | offset); }
    Wire& header(unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0)
    {
        return u16(0).u16(0x8400).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // A record whose name is a pointer to offset 12 (the question's name).
    Wire& record(unsigned type, const Bytes& data)
    {
        pointer(12).u16(type).u16(1).u32(120).u16(unsigned(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    size_t size() const { return b.size(); }
};

inline Bytes rdata(const Wire& w)
{
    return w.b;
}

inline Bytes srvData(unsigned port)
{
    return rdata(Wire().u16(0).u16(0).u16(port).name("host.local"));
}

inline Bytes txtData(const std::string& first)
{
    return rdata(Wire().label(first).label("second"));
}

// The question for _qbusb._tcp.local. at offset 12, then the given answers.
inline Wire reply(unsigned answers)
{
    return Wire().header(1, answers).name("_qbusb._tcp.local").u16(typePTR).u16(1);
}

// PTR data: the instance label, then a pointer to the service name at 12.
inline Bytes instancePtr(const std::string& instance)
{
    return rdata(Wire().label(instance).pointer(12));
}

inline std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace mdnstest
