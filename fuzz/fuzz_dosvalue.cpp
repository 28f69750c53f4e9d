/* fuzz_dosvalue.cpp: the user.DOSATTRIB value format, fuzzed. Any bytes in: decoding never
** reads past them; a value that decodes, re-encoded with another attrib, decodes to that
** attrib with its version, form and creation time kept; and re-encoding that result with
** the same attrib gives back the same bytes, so a value rewritten once stays as written. */
#include "layer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb) {
    /* A copy of exactly cb bytes, so that the sanitizer sees any read past them. */
    char *pch = static_cast<char *>(malloc(cb ? cb : 1));
    memcpy(pch, pb, cb);
    DOSVALUE v = DecodeDosValue(pch, cb);
    if (v.form != DOSFORM_NONE) {
        ULONG attribNew = (v.attrib & ~0x27u) | ((v.attrib ^ 0x27u) & 0x27u);
        OWNED<STR> str, strAgain;
        if (!EncodeDosValue(pch, cb, v, attribNew, str)) abort();
        DOSVALUE w = DecodeDosValue(str.p, str.c);
        if (w.form != v.form || w.attrib != attribNew || w.version != v.version ||
            w.fCreateTime != v.fCreateTime || w.ntCreate != v.ntCreate)
            abort();
        if (!EncodeDosValue(str.p, str.c, w, attribNew, strAgain) || !strAgain.Equals(str.p, str.c))
            abort();
    }
    free(pch);
    return 0;
}
