/* dosvalue.cpp: the formats of a stored attributes value, a decoder and an encoder each:
** user.DOSATTRIB as Samba and Wine write it here; the attributes word alone (NTFS's own)
** in item.h. Uses nothing else of the layer and makes no call: a value in, a value out.
**
** NTFS's value (system.ntfs_attrib_be) is the file's attributes word, four bytes big-endian:
** 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20 archive, and the bits NTFS
** keeps for itself (0x80 normal, 0x200 sparse, 0x400 reparse point, 0x800 compressed, ...).
**
** The forms of user.DOSATTRIB:
**   - Wine: the text "0x" and hex digits, without a terminator.
**   - Old Samba: the same text with its NUL, and nothing after it.
**   - Samba 4: Samba's NDR structure xattr_DOSATTRIB: the NUL-terminated text attrib_hex,
**     then, aligned to 2 from the start of the value, a uint16 version and a uint16 union
**     switch equal to it, then, aligned to 4, the info structure of that version (all
**     little-endian). Whenever anything follows the text's NUL, the attributes are those
**     of the info structure and the text is not read.
**
**     version  offsets in the info structure
**     1        attrib 0, ea_size 4, size 8, alloc_size 16, create_time 24, change_time 32
**     2        flags 0, attrib 4, ea_size 8, size 12, alloc_size 20, create_time 28,
**              change_time 36, write_time 44, name 52 (NUL-terminated)
**     3        valid_flags 0, attrib 4, ea_size 8, size 12, alloc_size 20, create_time 28,
**              change_time 36
**     4        valid_flags 0, attrib 4, itime 8, create_time 16
**     5        valid_flags 0, attrib 4, create_time 8
**
**   Versions 1 to 3 carry the text "0x%x" of attrib as well; 4 and 5 an empty text. A
**   create_time counts where valid_flags has 0x10 (3 to 5) or always (1), and is neither 0
**   nor all ones. */
#include "layer.h"

#include <cstdio>
#include <cstring>

namespace {

/* Longer values are no value of either program: not decoded, never rewritten. */
constexpr size_t CB_DOSVALUE_MAX = 65536;
constexpr uint32_t VALID_CREATE_TIME = 0x10;

uint16_t Get16(const char *pb) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pb);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const char *pb) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pb);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Get64(const char *pb) { return Get32(pb) | static_cast<uint64_t>(Get32(pb + 4)) << 32; }

bool Put16(STR &str, uint16_t v) {
    char ach[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    return str.Add(ach, 2);
}

/* The number of the text form: "0x" or "0X" and one to eight hex digits, up to cch bytes
** or a byte that is no hex digit. False when the text does not start so. */
bool ParseHexText(const char *pch, size_t cch, ULONG *pv) {
    if (cch < 3 || pch[0] != '0' || (pch[1] != 'x' && pch[1] != 'X')) return false;
    ULONG v = 0;
    size_t i = 2;
    for (; i < cch && i < 10; i++) {
        char c = pch[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        v = v << 4 | static_cast<ULONG>(d);
    }
    if (i == 2) return false;
    *pv = v;
    return true;
}

struct LAYOUT {
    size_t cbFixed;  /* the info structure's fixed part */
    size_t offAttrib;
    long offCreate;  /* -1: the version keeps no create_time this program reads */
    bool fValidFlags;
};

bool LayoutOf(uint16_t version, LAYOUT *pl) {
    switch (version) {
    case 1: *pl = LAYOUT{40, 0, 24, false}; return true;
    case 2: *pl = LAYOUT{52, 4, -1, false}; return true;
    case 3: *pl = LAYOUT{44, 4, 28, true}; return true;
    case 4: *pl = LAYOUT{24, 4, 16, true}; return true;
    case 5: *pl = LAYOUT{16, 4, 8, true}; return true;
    default: return false;
    }
}

} // namespace

DOSVALUE DecodeDosValue(const char *pb, size_t cb) {
    DOSVALUE v = {};
    v.form = DOSFORM_NONE;
    if (cb > CB_DOSVALUE_MAX) return v;
    const char *pchNul = static_cast<const char *>(memchr(pb, '\0', cb));
    size_t cchText = pchNul ? static_cast<size_t>(pchNul - pb) : cb;
    if (!pchNul || cchText + 1 == cb) {
        if (ParseHexText(pb, cchText, &v.attrib)) v.form = DOSFORM_TEXT;
        return v;
    }
    size_t off = (cchText + 1 + 1) & ~size_t{1};
    if (off + 4 > cb) return v;
    uint16_t version = Get16(pb + off);
    if (Get16(pb + off + 2) != version) return v; /* Samba's "Bad Switch" */
    LAYOUT lay;
    if (!LayoutOf(version, &lay)) return v;
    off = (off + 4 + 3) & ~size_t{3};
    if (off + lay.cbFixed > cb) return v;
    if (version == 2 && !memchr(pb + off + lay.cbFixed, '\0', cb - off - lay.cbFixed)) return v;
    v.form = DOSFORM_NDR;
    v.fAlone = true;
    v.version = version;
    v.offInfo = off;
    v.attrib = Get32(pb + off + lay.offAttrib);
    if (lay.offCreate >= 0 && (!lay.fValidFlags || (Get32(pb + off) & VALID_CREATE_TIME))) {
        uint64_t nt = Get64(pb + off + lay.offCreate);
        if (nt != 0 && nt != ~uint64_t{0}) {
            v.fCreateTime = true;
            v.ntCreate = nt;
        }
    }
    return v;
}

bool EncodeDosValue(const char *pb, size_t cb, const DOSVALUE &v, ULONG attribNew, STR &strOut) {
    char achHex[16];
    snprintf(achHex, sizeof achHex, "0x%x", attribNew);
    if (!pb) return strOut.Assign(achHex); /* a new value: Wine's text, which Samba reads too */
    if (v.form != DOSFORM_NDR) {
        /* The text, and the NUL with whatever followed it where the value had one. */
        const char *pchNul = static_cast<const char *>(memchr(pb, '\0', cb));
        return strOut.Assign(achHex) &&
               (!pchNul || strOut.Add(pchNul, static_cast<size_t>(pb + cb - pchNul)));
    }
    LAYOUT lay;
    LayoutOf(v.version, &lay);
    bool fOk = v.version <= 3 ? strOut.Assign(achHex) : strOut.Assign(pb, strlen(pb));
    fOk = fOk && strOut.Add('\0') && (strOut.c % 2 == 0 || strOut.Add('\0'));
    fOk = fOk && Put16(strOut, v.version) && Put16(strOut, v.version);
    while (fOk && strOut.c % 4) fOk = strOut.Add('\0');
    size_t offInfo = strOut.c;
    if (!fOk || !strOut.Add(pb + v.offInfo, cb - v.offInfo)) return false;
    for (int i = 0; i < 4; i++)
        strOut.p[offInfo + lay.offAttrib + static_cast<size_t>(i)] = static_cast<char>(attribNew >> (8 * i) & 0xFF);
    return true;
}
