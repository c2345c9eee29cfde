// The running hashes over libxxhash's XXH3-128.  The Linux program links
// the library; the Windows program compiles the same library's header
// inline (XXH_INLINE_ALL, the library's own way to be used header-only).
#include "content_hash.h"

#include <cstring>

#ifdef _WIN32
#define XXH_INLINE_ALL
#else
// The state's layout, so that it can live in static storage.
#define XXH_STATIC_LINKING_ONLY
#endif
#include <xxhash.h>

struct content_hash {
    XXH3_state_t state;
};

static content_hash source_state;
static content_hash read_back_state;

content_hash *source_hash(void)
{
    return &source_state;
}

content_hash *read_back_hash(void)
{
    return &read_back_state;
}

void hash_start(content_hash *hash)
{
    XXH3_INITSTATE(&hash->state);
    XXH3_128bits_reset(&hash->state);
}

void hash_bytes(content_hash *hash, const void *data, size_t length)
{
    if (length != 0)
        XXH3_128bits_update(&hash->state, data, length);
}

void hash_zeros(content_hash *hash, uint64_t length)
{
    static const unsigned char zeros[64 * 1024] = {};
    while (length != 0) {
        size_t piece = length < sizeof zeros ? static_cast<size_t>(length) : sizeof zeros;
        XXH3_128bits_update(&hash->state, zeros, piece);
        length -= piece;
    }
}

content_digest hash_digest(const content_hash *hash)
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&hash->state));
    content_digest digest;
    static_assert(sizeof digest.bytes == sizeof canonical.digest, "a digest is 16 bytes");
    memcpy(digest.bytes, canonical.digest, sizeof digest.bytes);
    return digest;
}

bool same_digest(const content_digest &a, const content_digest &b)
{
    return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

void digest_text(const content_digest &digest, char text[33])
{
    static const char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof digest.bytes; i++) {
        text[2 * i] = HEX[digest.bytes[i] >> 4];
        text[2 * i + 1] = HEX[digest.bytes[i] & 0xF];
    }
    text[32] = '\0';
}
