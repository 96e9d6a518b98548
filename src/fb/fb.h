// Small flatbuffers layer shared by the framed protocols: a builder whose every
// allocation goes through the caller's allocator, table writer helpers over the
// low-level builder calls, read helpers for verified tables and a verifier walker
// that enforces the rules the stock verifiers leave out (union pairing, fields inside
// their table, bounded depth and table count, alignment from the buffer start).
// The frame around a flatbuffer and the per-thread allocator hooks are in fb_frame.h.
//
// Threads: a builder or a verifier walk is used by one thread at a time; nothing here
// takes a lock or keeps global state.
// Exceptions: none escapes this layer. The runtime's builder cannot be told that an
// allocation failed, so the allocator bridge throws internally; fb_builder_run catches
// it, rebuilds the builder from scratch and reports FB_ERROR_NO_MEMORY. Builder calls
// (the fb_add_* / fb_create_* helpers included) are therefore made only inside
// fb_builder_run.
// Lifetime: the allocator record is copied into the builder; the builder must not move
// in memory between fb_builder_init and fb_builder_destroy.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

typedef enum fb_error_t {
    FB_ERROR_NONE = 0,
    FB_ERROR_INVALID_PARAMETER = 1,
    FB_ERROR_NO_MEMORY = 2
} fb_error_t;

// The caller's allocator: malloc_fn returns null on failure; free_fn accepts any block
// that malloc_fn returned.
typedef struct fb_allocator_t {
    void* context;
    void* (*malloc_fn)(void* context, size_t size);
    void (*free_fn)(void* context, void* block);
} fb_allocator_t;

// The process heap as an allocator pair (the context word is ignored): the default of the
// builder and of the protocol contexts built over it.
void* fb_heap_malloc(void* context, size_t size);
void fb_heap_free(void* context, void* block);

// Largest single builder allocation; the runtime's offsets cannot address more, and the
// bound keeps the builder's growth arithmetic far from overflow.
#define FB_MAX_ALLOCATION ((size_t)FLATBUFFERS_MAX_BUFFER_SIZE)

// Builder state kept in caller memory (it lives inside protocol contexts).
typedef struct fb_builder_t {
    alignas(flatbuffers::FlatBufferBuilder) unsigned char builder[sizeof(
        flatbuffers::FlatBufferBuilder)];
    alignas(void*) unsigned char bridge[2 * sizeof(void*)];  // the flatbuffers::Allocator subclass
    fb_allocator_t alloc;
    int ready;
} fb_builder_t;

// Null alloc: the process heap. Allocates nothing yet; always FB_ERROR_NONE for valid
// arguments, FB_ERROR_INVALID_PARAMETER for a null builder or an allocator record with a
// null function.
fb_error_t fb_builder_init(fb_builder_t* b, const fb_allocator_t* alloc);
// Releases all builder memory through the allocator. Safe on a zeroed or destroyed builder.
void fb_builder_destroy(fb_builder_t* b);
// Forgets the content, keeps the memory for the next buffer.
void fb_builder_reset(fb_builder_t* b);
// The runtime's builder, for use inside fb_builder_run only.
flatbuffers::FlatBufferBuilder& fb_builder_get(fb_builder_t* b);
// Finished buffer (after Finish inside fb_builder_run); null and 0 when nothing finished.
const uint8_t* fb_builder_data(fb_builder_t* b, size_t* size);

typedef void (*fb_build_fn)(flatbuffers::FlatBufferBuilder& builder, void* arg);
// Runs fn on the builder. On allocation failure (or any other exception) the builder is
// rebuilt empty and FB_ERROR_NO_MEMORY is returned; nothing that fn produced survives.
fb_error_t fb_builder_run(fb_builder_t* b, fb_build_fn fn, void* arg);

// Same, for a lambda or any callable taking (flatbuffers::FlatBufferBuilder&).
template <class F>
inline fb_error_t fb_builder_run_with(fb_builder_t* b, F&& f) {
    using Fn = typename std::remove_reference<F>::type;
    return fb_builder_run(
        b,
        [](flatbuffers::FlatBufferBuilder& builder, void* arg) {
            (*static_cast<Fn*>(arg))(builder);
        },
        const_cast<void*>(static_cast<const void*>(&f)));
}

// ---------------------------------------------------------------------------------
// Table writer helpers (inside fb_builder_run). Field ids count from 0. A scalar equal to
// its default is left out, as the builder does; floats compare as floats (0.0 and -0.0
// are left out, NaN is written).
// ---------------------------------------------------------------------------------
typedef flatbuffers::Offset<void> fb_ref_t;

inline flatbuffers::voffset_t fb_field(unsigned id) {
    return flatbuffers::FieldIndexToOffset(static_cast<flatbuffers::voffset_t>(id));
}
inline flatbuffers::uoffset_t fb_table_start(flatbuffers::FlatBufferBuilder& b) {
    return b.StartTable();
}
inline fb_ref_t fb_table_end(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start) {
    return fb_ref_t(b.EndTable(start));
}
inline void fb_add_u8(flatbuffers::FlatBufferBuilder& b, unsigned id, uint8_t v, uint8_t def = 0) {
    b.AddElement<uint8_t>(fb_field(id), v, def);
}
inline void fb_add_u16(flatbuffers::FlatBufferBuilder& b, unsigned id, uint16_t v,
                       uint16_t def = 0) {
    b.AddElement<uint16_t>(fb_field(id), v, def);
}
inline void fb_add_u32(flatbuffers::FlatBufferBuilder& b, unsigned id, uint32_t v,
                       uint32_t def = 0) {
    b.AddElement<uint32_t>(fb_field(id), v, def);
}
inline void fb_add_i32(flatbuffers::FlatBufferBuilder& b, unsigned id, int32_t v, int32_t def = 0) {
    b.AddElement<int32_t>(fb_field(id), v, def);
}
inline void fb_add_u64(flatbuffers::FlatBufferBuilder& b, unsigned id, uint64_t v,
                       uint64_t def = 0) {
    b.AddElement<uint64_t>(fb_field(id), v, def);
}
inline void fb_add_f32(flatbuffers::FlatBufferBuilder& b, unsigned id, float v, float def = 0.0f) {
    b.AddElement<float>(fb_field(id), v, def);
}
// A null reference leaves the field out.
inline void fb_add_ref(flatbuffers::FlatBufferBuilder& b, unsigned id, fb_ref_t ref) {
    if (!ref.IsNull()) b.AddOffset(fb_field(id), ref);
}
// Strings: the bytes as given plus the terminator on the wire. Null text: empty string.
inline fb_ref_t fb_create_string(flatbuffers::FlatBufferBuilder& b, const char* text) {
    return fb_ref_t(b.CreateString(text ? text : "", text ? strlen(text) : 0).o);
}
inline fb_ref_t fb_create_string_n(flatbuffers::FlatBufferBuilder& b, const char* text,
                                   size_t length) {
    return fb_ref_t(b.CreateString(text ? text : "", text ? length : 0).o);
}
// Vectors of scalars; a null array with count 0 gives an empty vector.
inline fb_ref_t fb_create_vector_u8(flatbuffers::FlatBufferBuilder& b, const uint8_t* items,
                                    size_t count) {
    return fb_ref_t(b.CreateVector(items, items ? count : 0).o);
}
inline fb_ref_t fb_create_vector_u32(flatbuffers::FlatBufferBuilder& b, const uint32_t* items,
                                     size_t count) {
    return fb_ref_t(b.CreateVector(items, items ? count : 0).o);
}
inline fb_ref_t fb_create_vector_f32(flatbuffers::FlatBufferBuilder& b, const float* items,
                                     size_t count) {
    return fb_ref_t(b.CreateVector(items, items ? count : 0).o);
}
// Vector of tables or strings from references made earlier (all before this call).
inline fb_ref_t fb_create_vector_refs(flatbuffers::FlatBufferBuilder& b, const fb_ref_t* items,
                                      size_t count) {
    return fb_ref_t(b.CreateVector(items, items ? count : 0).o);
}
// Ends the buffer: root table, no file identifier, no size prefix.
inline void fb_finish(flatbuffers::FlatBufferBuilder& b, fb_ref_t root) {
    b.Finish(root, nullptr);
}
// Root table of both framed protocols, {0 uint32 id, 1 uint8 union type, 2 union value},
// built last around the value and finishing the buffer. An id of 0 is left out.
inline void fb_finish_envelope(flatbuffers::FlatBufferBuilder& b, uint32_t id, uint8_t type,
                               fb_ref_t value) {
    const flatbuffers::uoffset_t start = fb_table_start(b);
    fb_add_u32(b, 0, id);
    fb_add_ref(b, 2, value);
    fb_add_u8(b, 1, type);
    fb_finish(b, fb_table_end(b, start));
}

// Small tables both framed protocols build the same way.
// A fixed character field as a string, read only up to the field's size.
template <size_t N>
inline fb_ref_t fb_create_fixed_string(flatbuffers::FlatBufferBuilder& b, const char (&field)[N]) {
    return fb_create_string_n(b, field, strnlen(field, N));
}
inline fb_ref_t fb_empty_table(flatbuffers::FlatBufferBuilder& b) {
    return fb_table_end(b, fb_table_start(b));
}
// A signed 64-bit time as two u32 fields, high half at `first`, low half at `first + 1`.
inline void fb_add_timestamp_fields(flatbuffers::FlatBufferBuilder& b, unsigned first,
                                    int64_t timestamp) {
    const uint64_t t = static_cast<uint64_t>(timestamp);
    fb_add_u32(b, first, static_cast<uint32_t>(t >> 32));
    fb_add_u32(b, first + 1, static_cast<uint32_t>(t & 0xFFFFFFFFu));
}
inline fb_ref_t fb_timestamp_table(flatbuffers::FlatBufferBuilder& b, int64_t timestamp) {
    const auto start = fb_table_start(b);
    fb_add_timestamp_fields(b, 0, timestamp);
    return fb_table_end(b, start);
}
inline fb_ref_t fb_vec2_table(flatbuffers::FlatBufferBuilder& b, float x, float y) {
    const auto start = fb_table_start(b);
    fb_add_f32(b, 0, x);
    fb_add_f32(b, 1, y);
    return fb_table_end(b, start);
}
inline fb_ref_t fb_vec3_table(flatbuffers::FlatBufferBuilder& b, float x, float y, float z) {
    const auto start = fb_table_start(b);
    fb_add_f32(b, 0, x);
    fb_add_f32(b, 1, y);
    fb_add_f32(b, 2, z);
    return fb_table_end(b, start);
}

// ---------------------------------------------------------------------------------
// Read helpers. Only for buffers that passed the walker: they do no bounds checks.
// `table` is a table's address (as given to verify functions or returned below).
// ---------------------------------------------------------------------------------
const uint8_t* fb_root(const void* buffer);
bool fb_has_field(const uint8_t* table, unsigned id);
uint8_t fb_read_u8(const uint8_t* table, unsigned id, uint8_t def);
uint16_t fb_read_u16(const uint8_t* table, unsigned id, uint16_t def);
uint32_t fb_read_u32(const uint8_t* table, unsigned id, uint32_t def);
int32_t fb_read_i32(const uint8_t* table, unsigned id, int32_t def);
uint64_t fb_read_u64(const uint8_t* table, unsigned id, uint64_t def);
float fb_read_f32(const uint8_t* table, unsigned id, float def);
// Null when absent; *length (may be null) gets the byte count without the terminator.
const char* fb_read_string(const uint8_t* table, unsigned id, uint32_t* length);
// Null when absent.
const uint8_t* fb_read_table(const uint8_t* table, unsigned id);
// Address of the first element, null (and *count 0) when absent.
const uint8_t* fb_read_vector(const uint8_t* table, unsigned id, uint32_t* count);
uint8_t fb_vector_u8_at(const uint8_t* elements, uint32_t index);
uint32_t fb_vector_u32_at(const uint8_t* elements, uint32_t index);
float fb_vector_f32_at(const uint8_t* elements, uint32_t index);
const uint8_t* fb_vector_table_at(const uint8_t* elements, uint32_t index);
const char* fb_vector_string_at(const uint8_t* elements, uint32_t index, uint32_t* length);

// ---------------------------------------------------------------------------------
// Verifier walker. fb_verify_buffer checks the root offset and walks the root table with
// the given function; each table function checks its own fields with the calls below and
// returns false on the first failure. Absent fields always pass (nothing is required).
// ---------------------------------------------------------------------------------
typedef struct fb_verifier_t fb_verifier_t;  // lives on the stack of fb_verify_buffer
typedef bool (*fb_table_verify_fn)(fb_verifier_t* v, const uint8_t* table);
// Table verifier of a union member type, or null for a type the union does not define
// (such a member passes without being looked at).
typedef fb_table_verify_fn (*fb_union_member_fn)(uint8_t type);

typedef struct fb_verifier_limits_t {
    uint32_t max_depth;   // nesting of tables
    uint32_t max_tables;  // tables visited in one buffer
} fb_verifier_limits_t;
#define FB_DEFAULT_MAX_DEPTH 32u
#define FB_DEFAULT_MAX_TABLES 100000u

// True when the buffer passes. Null limits: the defaults. Buffers of 2 GiB or more fail.
// Alignment is checked relative to `buffer`.
bool fb_verify_buffer(const void* buffer, size_t size, fb_table_verify_fn root,
                      const fb_verifier_limits_t* limits);

// Scalar field of `size` bytes (1, 2, 4 or 8), aligned to its size.
bool fb_verify_scalar(fb_verifier_t* v, const uint8_t* table, unsigned id, size_t size);
bool fb_verify_string(fb_verifier_t* v, const uint8_t* table, unsigned id);
// Vector of scalars of `element_size` bytes.
bool fb_verify_vector(fb_verifier_t* v, const uint8_t* table, unsigned id, size_t element_size);
bool fb_verify_string_vector(fb_verifier_t* v, const uint8_t* table, unsigned id);
// Nested table; a null fn checks only the table's own frame (vtable, size).
bool fb_verify_table(fb_verifier_t* v, const uint8_t* table, unsigned id, fb_table_verify_fn fn);
bool fb_verify_table_vector(fb_verifier_t* v, const uint8_t* table, unsigned id,
                            fb_table_verify_fn fn);
// Union: the type field (uint8) and the value field (table). A value without a type or with
// type 0 fails; a type without a value passes; a type without a member verifier passes
// after its offset is checked.
bool fb_verify_union(fb_verifier_t* v, const uint8_t* table, unsigned type_id, unsigned value_id,
                     fb_union_member_fn members);
