// The hash a verified copy is proven with: XXH3-128 from the xxHash
// library, fed the source as it is read and the target as it is read
// back, and its text as `xxhsum --tag` writes it.
#ifndef KESTROW_COPY_CONTENT_HASH_H
#define KESTROW_COPY_CONTENT_HASH_H

#include <cstddef>
#include <cstdint>

// A running hash of one stream of bytes.
struct content_hash;

// The digest, in the canonical (big-endian) order xxhsum shows.
struct content_digest {
    unsigned char bytes[16];
};

// The run's two running hashes: one for the source, one for the read-back.
// Each lives for the whole run and is started again for every file.
content_hash *source_hash(void);
content_hash *read_back_hash(void);

void hash_start(content_hash *hash);
void hash_bytes(content_hash *hash, const void *data, size_t length);
// `length` bytes of zeros: a hole reads as them.
void hash_zeros(content_hash *hash, uint64_t length);
content_digest hash_digest(const content_hash *hash);

bool same_digest(const content_digest &a, const content_digest &b);

// The digest as 32 lowercase hexadecimal digits and a terminating zero.
void digest_text(const content_digest &digest, char text[33]);

#endif
