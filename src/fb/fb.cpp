// Flatbuffers layer: allocator bridge, guarded builder runs, read helpers and the
// verifier walker. See fb.h for threads, exceptions and lifetimes.
#include "fb/fb.h"

#include <stdlib.h>

#include <new>

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::soffset_t;
using flatbuffers::uoffset_t;
using flatbuffers::voffset_t;

// Thrown only between the bridge and fb_builder_run: the runtime's builder uses every
// pointer it gets, so a failed allocation must unwind rather than return null.
struct AllocationFailed {};

// Routes the builder's memory through the C callbacks of fb_allocator_t. The runtime's default
// growth step takes a new block with allocate, copies, then gives the old one to deallocate, so a
// throw from allocate leaves the old block still owned by the builder.
class AllocatorBridge final : public flatbuffers::Allocator {
public:
    explicit AllocatorBridge(const fb_allocator_t* alloc) : alloc_(alloc) {}

    uint8_t* allocate(size_t size) override {
        // Refused before the callback runs, so a caller's malloc_fn never sees a zero size or one
        // above FB_MAX_ALLOCATION.
        if (size == 0 || size > FB_MAX_ALLOCATION) throw AllocationFailed();
        void* block = alloc_->malloc_fn(alloc_->context, size);
        if (!block) throw AllocationFailed();
        return static_cast<uint8_t*>(block);
    }

    void deallocate(uint8_t* block, size_t) override {
        if (block) alloc_->free_fn(alloc_->context, block);
    }

private:
    // Not owned: points at the alloc member of the same fb_builder_t, so that struct must keep its
    // address from fb_builder_init to fb_builder_destroy.
    const fb_allocator_t* alloc_;
};

// The bridge is built by placement new in raw storage inside fb_builder_t; these checks stop the
// build if it outgrows that storage or needs stricter alignment than a pointer.
static_assert(sizeof(AllocatorBridge) <= sizeof(fb_builder_t::bridge), "bridge storage too small");
static_assert(alignof(AllocatorBridge) <= alignof(void*), "bridge storage misaligned");

// The builder reserves this much on its first allocation and grows from there.
constexpr size_t kInitialBuilderSize = 1024;

// The storage is declared as raw memory, so std::launder is needed to reach the object that
// placement new put there. Valid only between construct_builder and the matching destructor call.
FlatBufferBuilder* builder_of(fb_builder_t* b) {
    return std::launder(reinterpret_cast<FlatBufferBuilder*>(b->builder));
}

AllocatorBridge* bridge_of(fb_builder_t* b) {
    return std::launder(reinterpret_cast<AllocatorBridge*>(b->bridge));
}

void construct_builder(fb_builder_t* b) {
    // The last argument, false, tells the builder that it does not own the bridge and must not
    // delete it. Construction allocates nothing, so this cannot throw AllocationFailed outside
    // fb_builder_run.
    new (b->builder) FlatBufferBuilder(kInitialBuilderSize, bridge_of(b), false);
}

// After a failed allocation the builder's bookkeeping no longer matches its block, so it
// is torn down (which frees the block it still owns) and made anew.
void rebuild_builder(fb_builder_t* b) {
    // The bridge stays alive throughout: the destructor frees its block through it, and the new
    // builder uses it again.
    builder_of(b)->~FlatBufferBuilder();
    construct_builder(b);
}

// Copies the bytes instead of dereferencing a cast pointer, which avoids aliasing and alignment
// trouble, then converts from the format's little-endian order to the host's.
template <class T>
T load(const uint8_t* p) {
    T value;
    memcpy(&value, p, sizeof(T));
    return flatbuffers::EndianScalar(value);
}

// Field offset inside the table (0 when absent), for verified tables.
voffset_t field_offset(const uint8_t* table, unsigned id) {
    // A table starts with a signed distance that is subtracted to reach its vtable, which may lie
    // before or after it. The vtable holds its own size, the table's inline size, then one 16-bit
    // slot per field: in this format field 3 has its slot at byte 4 + 2 * 3 = 10.
    const uint8_t* vtable = table - load<soffset_t>(table);
    const voffset_t vsize = load<voffset_t>(vtable);
    const voffset_t slot = fb_field(id);
    // A vtable too short to have the slot comes from a writer that set no such field, perhaps with
    // an older schema, so it reads as absent.
    return slot < vsize ? load<voffset_t>(vtable + slot) : 0;
}

// References are unsigned and relative to the place where they are stored, so they point forward
// only.
const uint8_t* follow(const uint8_t* p) {
    return p + load<uoffset_t>(p);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------------
void* fb_heap_malloc(void*, size_t size) {
    return malloc(size);
}

void fb_heap_free(void*, void* block) {
    free(block);
}

fb_error_t fb_builder_init(fb_builder_t* b, const fb_allocator_t* alloc) {
    // Must be called on storage with no live builder, since placement new overwrites what is there
    // without destroying it.
    if (!b) return FB_ERROR_INVALID_PARAMETER;
    if (alloc && (!alloc->malloc_fn || !alloc->free_fn)) return FB_ERROR_INVALID_PARAMETER;
    // The callbacks are copied, so the caller's fb_allocator_t may go away afterwards; whatever
    // its context points to must outlive the builder.
    b->alloc = alloc ? *alloc : fb_allocator_t{nullptr, fb_heap_malloc, fb_heap_free};
    new (b->bridge) AllocatorBridge(&b->alloc);
    construct_builder(b);
    b->ready = 1;
    return FB_ERROR_NONE;
}

void fb_builder_destroy(fb_builder_t* b) {
    if (!b || !b->ready) return;
    // The builder goes first because its destructor returns the block through the bridge. Clearing
    // ready then makes a second destroy do nothing.
    builder_of(b)->~FlatBufferBuilder();
    bridge_of(b)->~AllocatorBridge();
    b->ready = 0;
}

void fb_builder_reset(fb_builder_t* b) {
    // Clear keeps the allocated block for the next build, so data obtained earlier from
    // fb_builder_data gets overwritten.
    if (b && b->ready) builder_of(b)->Clear();
}

flatbuffers::FlatBufferBuilder& fb_builder_get(fb_builder_t* b) {
    return *builder_of(b);
}

const uint8_t* fb_builder_data(fb_builder_t* b, size_t* size) {
    // Set before any early return, so a null result comes with size 0.
    if (size) *size = 0;
    if (!b || !b->ready) return nullptr;
    FlatBufferBuilder* fbb = builder_of(b);
    const size_t n = fbb->GetSize();
    if (n == 0) return nullptr;
    if (size) *size = n;
    // The builder fills its block from the end downwards, so this points inside the block and must
    // not be freed by the caller. The build function must have finished the buffer; the pointer
    // holds until the next run, reset or destroy.
    return fbb->GetBufferPointer();
}

// Does not clear first: a run adds to what the builder already holds unless fb_builder_reset comes
// before it. On failure the rebuilt builder is empty, so content from earlier runs is lost too. An
// exception of any type thrown by fn is reported as FB_ERROR_NO_MEMORY.
fb_error_t fb_builder_run(fb_builder_t* b, fb_build_fn fn, void* arg) {
    if (!b || !b->ready || !fn) return FB_ERROR_INVALID_PARAMETER;
    try {
        fn(*builder_of(b), arg);
        return FB_ERROR_NONE;
    } catch (...) {
        rebuild_builder(b);
        return FB_ERROR_NO_MEMORY;
    }
}

// ---------------------------------------------------------------------------------
// Read helpers (verified buffers only)
// ---------------------------------------------------------------------------------
const uint8_t* fb_root(const void* buffer) {
    return follow(static_cast<const uint8_t*>(buffer));
}

bool fb_has_field(const uint8_t* table, unsigned id) {
    // Writers normally leave out a scalar equal to its default, so false may also mean that the
    // default was set.
    return field_offset(table, id) != 0;
}

namespace {
template <class T>
T read_field(const uint8_t* table, unsigned id, T def) {
    const voffset_t fo = field_offset(table, id);
    // Offset 0 can safely mean absent because a table's first four bytes hold its vtable distance,
    // never a field.
    return fo ? load<T>(table + fo) : def;
}
const uint8_t* read_ref(const uint8_t* table, unsigned id) {
    const voffset_t fo = field_offset(table, id);
    return fo ? follow(table + fo) : nullptr;
}
}  // namespace

uint8_t fb_read_u8(const uint8_t* table, unsigned id, uint8_t def) {
    return read_field<uint8_t>(table, id, def);
}
uint16_t fb_read_u16(const uint8_t* table, unsigned id, uint16_t def) {
    return read_field<uint16_t>(table, id, def);
}
uint32_t fb_read_u32(const uint8_t* table, unsigned id, uint32_t def) {
    return read_field<uint32_t>(table, id, def);
}
int32_t fb_read_i32(const uint8_t* table, unsigned id, int32_t def) {
    return read_field<int32_t>(table, id, def);
}
uint64_t fb_read_u64(const uint8_t* table, unsigned id, uint64_t def) {
    return read_field<uint64_t>(table, id, def);
}
float fb_read_f32(const uint8_t* table, unsigned id, float def) {
    return read_field<float>(table, id, def);
}

// An absent string gives null, an empty one a non-null pointer with length 0. The characters stay
// in the buffer and live as long as it does.
const char* fb_read_string(const uint8_t* table, unsigned id, uint32_t* length) {
    const uint8_t* s = read_ref(table, id);
    if (length) *length = s ? load<uoffset_t>(s) : 0;
    return s ? reinterpret_cast<const char*>(s + sizeof(uoffset_t)) : nullptr;
}

const uint8_t* fb_read_table(const uint8_t* table, unsigned id) {
    return read_ref(table, id);
}

const uint8_t* fb_read_vector(const uint8_t* table, unsigned id, uint32_t* count) {
    const uint8_t* vec = read_ref(table, id);
    if (count) *count = vec ? load<uoffset_t>(vec) : 0;
    // Returns the first element, past the 4-byte count: a vector at offset 40 has its elements
    // from 44. The fb_vector_ helpers expect this pointer and do not check the index against the
    // count.
    return vec ? vec + sizeof(uoffset_t) : nullptr;
}

uint8_t fb_vector_u8_at(const uint8_t* elements, uint32_t index) {
    return elements[index];
}
uint32_t fb_vector_u32_at(const uint8_t* elements, uint32_t index) {
    // Widened before multiplying: with a 64-bit size_t, index 0x40000000 gives 4 GiB, where 32-bit
    // arithmetic would wrap to 0.
    return load<uint32_t>(elements + size_t{index} * 4);
}
float fb_vector_f32_at(const uint8_t* elements, uint32_t index) {
    return load<float>(elements + size_t{index} * 4);
}
const uint8_t* fb_vector_table_at(const uint8_t* elements, uint32_t index) {
    // The offset counts from the element's own slot, not from the vector: element 2 sits at
    // elements + 8, and a stored 100 leads to elements + 108.
    return follow(elements + size_t{index} * 4);
}
const char* fb_vector_string_at(const uint8_t* elements, uint32_t index, uint32_t* length) {
    const uint8_t* s = follow(elements + size_t{index} * 4);
    if (length) *length = load<uoffset_t>(s);
    return reinterpret_cast<const char*>(s + sizeof(uoffset_t));
}

// ---------------------------------------------------------------------------------
// Verifier walker
// ---------------------------------------------------------------------------------
struct fb_verifier_t {
    // State of one fb_verify_buffer call. The runtime's verifier counts depth and tables, while
    // buf turns pointers into the buffer offsets its checks work with.
    fb_verifier_t(const uint8_t* b, size_t s, const flatbuffers::Verifier::Options& o)
        : verifier(b, s, o), buf(b), size(s) {}
    flatbuffers::Verifier verifier;
    const uint8_t* buf;
    size_t size;
};

namespace {

size_t offset_in(const fb_verifier_t* v, const uint8_t* p) {
    return static_cast<size_t>(p - v->buf);
}

// Checks the frame of a table the walker is about to enter (counts it against the depth
// and table limits): a vtable that holds at least its own two entries and an inline part
// that lies in the buffer.
bool table_begin(fb_verifier_t* v, const uint8_t* table) {
    if (!v->verifier.VerifyTableStart(table)) return false;
    const size_t to = offset_in(v, table);
    // The distance is sign-extended, so unsigned wrap-around gives the right place either way: a
    // table at 100 with distance -20 has its vtable at 120.
    const size_t vto = to - static_cast<size_t>(static_cast<int64_t>(load<soffset_t>(table)));
    const voffset_t vsize = load<voffset_t>(v->buf + vto);
    // Must come before the next load: a vtable shorter than 4 bytes has no inline-size entry to
    // read.
    if (vsize < 2 * sizeof(voffset_t)) return false;
    const voffset_t inline_size = load<voffset_t>(v->buf + vto + sizeof(voffset_t));
    if (inline_size < sizeof(soffset_t)) return false;
    return v->verifier.Verify(to, inline_size);
}

bool table_end(fb_verifier_t* v) {
    // Leaves one nesting level. The total table count is not lowered, so max_tables bounds the
    // whole walk and max_depth only the current chain.
    return v->verifier.EndTable();
}

// Locates field `id` of an entered table; *pos gets its buffer offset (0: absent). Fails
// when the field does not lie wholly inside the table's inline part or is misaligned.
bool locate_field(fb_verifier_t* v, const uint8_t* table, unsigned id, size_t field_size,
                  size_t* pos) {
    *pos = 0;
    // These loads are unchecked and rely on table_begin having accepted this table.
    const uint8_t* vtable = table - load<soffset_t>(table);
    const voffset_t vsize = load<voffset_t>(vtable);
    const voffset_t inline_size = load<voffset_t>(vtable + sizeof(voffset_t));
    // Tested before the slot is computed, since slots are 16-bit: by the format's 4 + 2 * id, id
    // 0x7FFE would wrap to slot 0.
    if (id > 0x7FFAu) return true;  // beyond any vtable: absent
    const voffset_t slot = fb_field(id);
    if (slot >= vsize) return true;
    const voffset_t fo = load<voffset_t>(vtable + slot);
    if (fo == 0) return true;
    // An offset below 4 would overlap the vtable distance. With an inline size of 12, a 4-byte
    // field at 8 ends at 12 and passes; at 10 it would end at 14 and fails.
    if (fo < sizeof(soffset_t) || size_t{fo} + field_size > inline_size) return false;
    const size_t p = offset_in(v, table) + fo;
    if (!v->verifier.VerifyAlignment(p, field_size) || !v->verifier.Verify(p, field_size))
        return false;
    *pos = p;
    return true;
}

// Follows the offset field at buffer position pos; null when it leaves the buffer.
const uint8_t* follow_checked(fb_verifier_t* v, size_t pos) {
    // VerifyOffset also refuses a zero offset and one with the top bit set. Accepted references
    // therefore move strictly forward, and a chain of tables cannot loop.
    const uoffset_t o = v->verifier.VerifyOffset(pos);
    return o ? v->buf + pos + o : nullptr;
}

bool enter_table(fb_verifier_t* v, const uint8_t* table, fb_table_verify_fn fn) {
    if (!table_begin(v, table)) return false;
    // The callback runs between begin and end, so the children it verifies count as one level
    // deeper. With a null fn only the table's frame is checked.
    if (fn && !fn(v, table)) return false;
    return table_end(v);
}

bool check_string(fb_verifier_t* v, const uint8_t* s) {
    // Besides the bounds, this demands the terminating zero byte, so strings from fb_read_string
    // can be used as C strings.
    return v->verifier.VerifyString(reinterpret_cast<const flatbuffers::String*>(s));
}

// Vector frame: aligned length word and elements inside the buffer; *count gets the length.
bool check_vector(fb_verifier_t* v, const uint8_t* vec, size_t element_size, uint32_t* count) {
    if (!v->verifier.VerifyVectorOrString(vec, element_size)) return false;
    // The length word needs only 4-byte alignment, but 8-byte elements need more: a vector at 12
    // has elements at 16 and passes, one at 16 has them at 20 and fails.
    if (element_size > sizeof(uoffset_t) &&
        !v->verifier.VerifyAlignment(offset_in(v, vec) + sizeof(uoffset_t), element_size))
        return false;
    *count = load<uoffset_t>(vec);
    return true;
}

}  // namespace

bool fb_verify_buffer(const void* buffer, size_t size, fb_table_verify_fn root,
                      const fb_verifier_limits_t* limits) {
    if (!buffer || !root) return false;
    // Reads go through 4-byte words; the walker checks alignment from the buffer start.
    if (reinterpret_cast<uintptr_t>(buffer) % sizeof(uoffset_t) != 0) return false;
    // The smallest size leaves room for the root offset and a table's vtable distance, 4 bytes
    // each.
    if (size < 2 * sizeof(uoffset_t) || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
    flatbuffers::Verifier::Options options;
    options.max_depth = limits ? limits->max_depth : FB_DEFAULT_MAX_DEPTH;
    options.max_tables = limits ? limits->max_tables : FB_DEFAULT_MAX_TABLES;
    options.check_alignment = true;
    // A buffer nested in a byte vector is checked as plain bytes only; its contents need their own
    // fb_verify_buffer call before being read.
    options.check_nested_flatbuffers = false;
    try {
        fb_verifier_t v(static_cast<const uint8_t*>(buffer), size, options);
        const uint8_t* table = follow_checked(&v, 0);
        return table && enter_table(&v, table, root);
    } catch (...) {
        return false;
    }
}

bool fb_verify_scalar(fb_verifier_t* v, const uint8_t* table, unsigned id, size_t size) {
    // An absent field passes, since the readers then return the default. The size must match the
    // reader used later: fb_read_u32 needs 4.
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    size_t pos;
    return locate_field(v, table, id, size, &pos);
}

bool fb_verify_string(fb_verifier_t* v, const uint8_t* table, unsigned id) {
    size_t pos;
    if (!locate_field(v, table, id, sizeof(uoffset_t), &pos)) return false;
    // Absence is valid here and in the checks below; a root or child callback that requires a
    // field must test it with fb_has_field.
    if (!pos) return true;
    const uint8_t* s = follow_checked(v, pos);
    return s && check_string(v, s);
}

bool fb_verify_vector(fb_verifier_t* v, const uint8_t* table, unsigned id, size_t element_size) {
    if (element_size != 1 && element_size != 2 && element_size != 4 && element_size != 8)
        return false;
    size_t pos;
    if (!locate_field(v, table, id, sizeof(uoffset_t), &pos)) return false;
    if (!pos) return true;
    const uint8_t* vec = follow_checked(v, pos);
    uint32_t count;
    return vec && check_vector(v, vec, element_size, &count);
}

bool fb_verify_string_vector(fb_verifier_t* v, const uint8_t* table, unsigned id) {
    size_t pos;
    if (!locate_field(v, table, id, sizeof(uoffset_t), &pos)) return false;
    if (!pos) return true;
    const uint8_t* vec = follow_checked(v, pos);
    uint32_t count;
    if (!vec || !check_vector(v, vec, sizeof(uoffset_t), &count)) return false;
    const size_t first = offset_in(v, vec) + sizeof(uoffset_t);
    for (uint32_t i = 0; i < count; ++i) {
        // With the vector at 40, the slots are 44, 48, 52 and so on; a value of 20 in slot 48 puts
        // the string at 68.
        const uint8_t* s = follow_checked(v, first + size_t{i} * sizeof(uoffset_t));
        if (!s || !check_string(v, s)) return false;
    }
    return true;
}

bool fb_verify_table(fb_verifier_t* v, const uint8_t* table, unsigned id, fb_table_verify_fn fn) {
    size_t pos;
    if (!locate_field(v, table, id, sizeof(uoffset_t), &pos)) return false;
    if (!pos) return true;
    const uint8_t* child = follow_checked(v, pos);
    return child && enter_table(v, child, fn);
}

bool fb_verify_table_vector(fb_verifier_t* v, const uint8_t* table, unsigned id,
                            fb_table_verify_fn fn) {
    size_t pos;
    if (!locate_field(v, table, id, sizeof(uoffset_t), &pos)) return false;
    if (!pos) return true;
    const uint8_t* vec = follow_checked(v, pos);
    uint32_t count;
    if (!vec || !check_vector(v, vec, sizeof(uoffset_t), &count)) return false;
    const size_t first = offset_in(v, vec) + sizeof(uoffset_t);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* child = follow_checked(v, first + size_t{i} * sizeof(uoffset_t));
        // A child referenced from several slots is walked and counted each time, so max_tables
        // also bounds the work that shared tables can cause.
        if (!child || !enter_table(v, child, fn)) return false;
    }
    return true;
}

bool fb_verify_union(fb_verifier_t* v, const uint8_t* table, unsigned type_id, unsigned value_id,
                     fb_union_member_fn members) {
    size_t type_pos, value_pos;
    if (!locate_field(v, table, type_id, 1, &type_pos)) return false;
    if (!locate_field(v, table, value_id, sizeof(uoffset_t), &value_pos)) return false;
    const uint8_t type = type_pos ? v->buf[type_pos] : 0;
    if (!value_pos) return true;  // a type without a value reads as an absent member
    if (type == 0) return false;  // a value needs a type naming it
    const uint8_t* member = follow_checked(v, value_pos);
    if (!member) return false;
    fb_table_verify_fn fn = members ? members(type) : nullptr;
    // Only the member's start is known to lie in the buffer, so a reader must check the type
    // before it enters the table.
    if (!fn) return true;  // a type this union does not define passes unread
    return enter_table(v, member, fn);
}
