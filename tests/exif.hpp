// SPDX-License-Identifier: MIT
// JPEG files with an Exif segment of the tests' choosing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

// An APP1 segment right after SOI: "Exif\0\0", a TIFF header in the given
// byte order and one directory with the given (tag, value) SHORT entries.
// `cut` drops that many bytes from the end of the directory, keeping the
// segment's length consistent. The header says the directory is at
// `directory` (from the TIFF header's start); it is at 8 whatever it says.
inline Bytes withExif(const Bytes& jpeg, bool little, const std::vector<std::pair<unsigned, unsigned>>& entries,
                      std::size_t cut = 0, const std::string& name = std::string("Exif\0\0", 6),
                      std::uint32_t directory = 8)
{
    Bytes tiff;
    auto put16 = [&](unsigned v) {
        if (little)
            tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else
            tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    auto put32
        = [&](std::uint32_t v) { little ? (put16(v & 0xffff), put16(v >> 16)) : (put16(v >> 16), put16(v & 0xffff)); };
    tiff.push_back(little ? 'I' : 'M');
    tiff.push_back(little ? 'I' : 'M');
    put16(0x2a);
    put32(directory);
    put16(unsigned(entries.size()));
    for (const auto& [tag, value] : entries) {
        put16(tag);
        put16(3); // SHORT
        put32(1);
        put16(value);
        put16(0);
    }
    put32(0);
    tiff.resize(tiff.size() - cut);
    Bytes segment = {0xff, 0xe1, 0, 0};
    segment.insert(segment.end(), name.begin(), name.end());
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    const std::size_t length = segment.size() - 2;
    segment[2] = std::uint8_t(length >> 8);
    segment[3] = std::uint8_t(length);
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// An APP1 segment holding an XMP packet, as editors write it, right after SOI.
inline Bytes withXmp(const Bytes& jpeg)
{
    const std::string packet = std::string("http://ns.adobe.com/xap/1.0/") + '\0'
        + "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>";
    Bytes out = jpeg;
    const Bytes segment = {0xff, 0xe1, std::uint8_t((packet.size() + 2) >> 8), std::uint8_t(packet.size() + 2)};
    out.insert(out.begin() + 2, packet.begin(), packet.end());
    out.insert(out.begin() + 2, segment.begin(), segment.end());
    return out;
}
