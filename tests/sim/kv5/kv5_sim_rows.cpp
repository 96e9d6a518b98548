// Stream rows of the simulated tracker (gaze, wearable, presence, camera image, any row),
// the gaze pattern, the PGM reader and the request log's accessors.
#include <stdio.h>
#include <string.h>

#include <cmath>

#include "kv5_sim.h"

namespace {

// Builds the bytes of stream rows from plain structs, and reads back the arguments of logged
// requests. For gaze, kv5_sim_gaze_at copies a template, stamps the time and moves the point along
// the pattern; kv5_sim_encode_gaze then walks a list of column ids and adds one column for each to
// a kv5_sim_row_t. The row collects column bytes and a count, and encode puts the count in front.
// Wearable, presence and image rows take the same path through kv5_sim_row_t. The PGM reader fills
// the image struct that kv5_sim_encode_image packs.
const double kPi = 3.14159265358979323846;

enum col_kind_t { COL_S64, COL_P3, COL_P2, COL_F16, COL_U32, COL_P3F };

struct gaze_col_t {
    uint32_t id;
    col_kind_t kind;
};

// The gaze table: every column the client's decoder knows, in id order.
const gaze_col_t kGazeCols[] = {
    {1, COL_S64},   {2, COL_P3},   {3, COL_P3},   {4, COL_P3},    {5, COL_P2},   {6, COL_F16},
    {7, COL_U32},   {8, COL_P3},   {9, COL_P3},   {10, COL_P3},   {11, COL_P2},  {12, COL_F16},
    {13, COL_U32},  {14, COL_U32}, {17, COL_U32}, {20, COL_U32},  {21, COL_U32}, {22, COL_U32},
    {23, COL_P3},   {24, COL_P3},  {27, COL_U32}, {28, COL_P2},   {100, COL_P3}, {102, COL_P3},
    {103, COL_U32}, {104, COL_P3}, {106, COL_P3}, {107, COL_U32},
};

// Each id listed here needs a case in kv5_sim_encode_wearable, or its column goes out as an
// unsigned zero.
const gaze_col_t kWearableCols[] = {
    {1, COL_S64},  {2, COL_P3F},  {3, COL_U32},  {4, COL_P3F},  {5, COL_U32},  {6, COL_F16},
    {7, COL_F16},  {8, COL_P3F},  {9, COL_U32},  {10, COL_P3F}, {11, COL_U32}, {12, COL_F16},
    {13, COL_F16}, {14, COL_U32}, {15, COL_U32}, {16, COL_P2},  {17, COL_P2},  {18, COL_P3F},
    {19, COL_U32}, {20, COL_P3F}, {21, COL_U32},
};

// Uses the double-precision point column, so the floats are widened. Wearable points go through
// col_point3d_f instead.
void put_p3(kv5_sim_row_t& r, uint32_t id, const float p[3]) {
    r.col_point3d(id, p[0], p[1], p[2]);
}

}  // namespace

// Returns the ids in table order. The encoder writes columns in the order it is given, so this
// list yields a full row with ascending ids.
std::vector<uint32_t> kv5_sim_gaze_columns_all() {
    std::vector<uint32_t> out;
    for (const gaze_col_t& c : kGazeCols) out.push_back(c.id);
    return out;
}

std::vector<uint32_t> kv5_sim_wearable_columns_all() {
    std::vector<uint32_t> out;
    for (const gaze_col_t& c : kWearableCols) out.push_back(c.id);
    return out;
}

// The position depends only on the pattern and the device time, so the same timestamp gives the
// same point again and no state is kept between rows.
void kv5_sim_pattern_point(const kv5_sim_pattern_t& p, int64_t device_time_us, float* x, float* y) {
    // A zero or negative period counts as one second, which keeps the division below defined.
    double period = p.period_s > 0 ? p.period_s : 1.0;
    double t = double(device_time_us) / 1e6;
    // With a period of 4 s, a time of 5000000 us leaves a remainder of 1 s and a phase of 0.25. A
    // circle is then at the centre's x, one radius along positive y.
    double phase = std::fmod(t, period) / period;  // 0..1
    // fmod keeps the sign of the time, so -1 s with a period of 4 s gives -0.25, which becomes
    // 0.75.
    if (phase < 0) phase += 1.0;
    switch (p.kind) {
        case KV5_SIM_PATTERN_CIRCLE:
            *x = float(p.center_x + p.radius * std::cos(2 * kPi * phase));
            *y = float(p.center_y + p.radius * std::sin(2 * kPi * phase));
            break;
        // Runs from centre minus radius to centre plus radius, then jumps back to the start. With
        // centre 0.5, radius 0.4 and phase 0.25, x is 0.3.
        case KV5_SIM_PATTERN_SWEEP:
            *x = float(p.center_x - p.radius + 2 * p.radius * phase);
            *y = p.center_y;
            break;
        // Covers the fixed pattern and any unknown kind, so both outputs are set on every path.
        default:
            *x = p.center_x;
            *y = p.center_y;
            break;
    }
}

kv5_sim_gaze_t kv5_sim_gaze_at(const kv5_sim_pattern_t& pattern, const kv5_sim_gaze_t& tmpl,
                               int64_t device_time_us) {
    kv5_sim_gaze_t g = tmpl;
    g.timestamp_us = device_time_us;
    // A fixed pattern leaves the template's points alone. The pattern's own centre is not used
    // here, and the two eyes may then differ.
    if (pattern.kind != KV5_SIM_PATTERN_FIXED) {
        float x, y;
        kv5_sim_pattern_point(pattern, device_time_us, &x, &y);
        g.left.point[0] = g.right.point[0] = x;
        g.left.point[1] = g.right.point[1] = y;
    }
    return g;
}

// The timestamp is not set here; kv5_sim_gaze_at fills it in on its copy.
kv5_sim_gaze_t kv5_sim_default_gaze() {
    // Distinct, exactly representable values per column, so that a swapped or dropped
    // column shows in a test.
    kv5_sim_gaze_t g;
    const float lf[3] = {-31.5f, 2.25f, 601.0f}, ls[3] = {-30.0f, 1.5f, 2.0f},
                lt[3] = {-3.25f, 4.5f, 5.75f};
    const float rf[3] = {32.5f, 2.75f, 602.0f}, rs[3] = {29.0f, -1.5f, 3.0f},
                rt[3] = {3.25f, -4.5f, 6.75f};
    memcpy(g.left.first, lf, sizeof lf);
    memcpy(g.left.second, ls, sizeof ls);
    memcpy(g.left.third, lt, sizeof lt);
    memcpy(g.right.first, rf, sizeof rf);
    memcpy(g.right.second, rs, sizeof rs);
    memcpy(g.right.third, rt, sizeof rt);
    // Both eyes share one point, as they do when kv5_sim_gaze_at follows a moving pattern.
    g.left.point[0] = g.right.point[0] = 0.5f;
    g.left.point[1] = g.right.point[1] = 0.5f;
    g.left.value = 3.5f;
    g.right.value = 3.75f;
    g.left.validity = 0;
    g.right.validity = 0;
    g.point28[0] = 0.25f;
    g.point28[1] = 0.75f;
    // The integer columns carry their own id as the value, so a misplaced one can be recognised
    // from the number alone.
    g.col27 = 27;
    g.col14 = 14;
    g.col17 = 17;
    g.col20 = 20;
    g.col21 = 21;
    g.col22 = 22;
    const float c23[3] = {23.5f, 2.25f, 0.5f}, c24[3] = {24.5f, -2.25f, 1.5f};
    memcpy(g.col23, c23, sizeof c23);
    memcpy(g.col24, c24, sizeof c24);
    // The first coordinate is the column id plus 0.25, which identifies the column in a decoded
    // row.
    const float c100[3] = {100.25f, 1.0f, 2.0f}, c102[3] = {102.25f, 3.0f, 4.0f},
                c104[3] = {104.25f, 5.0f, 6.0f}, c106[3] = {106.25f, 7.0f, 8.0f};
    memcpy(g.col100, c100, sizeof c100);
    memcpy(g.col102, c102, sizeof c102);
    memcpy(g.col104, c104, sizeof c104);
    memcpy(g.col106, c106, sizeof c106);
    g.col103 = 103;
    g.col107 = 107;
    return g;
}

// Like its siblings, writes the column's id, then the value, and counts the column. The count must
// rise once per column, because encode announces it ahead of the body. Returning the row allows
// calls to be chained.
kv5_sim_row_t& kv5_sim_row_t::col_u32(uint32_t id, uint32_t v) {
    body_.column(id).u32(v);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_s32(uint32_t id, int32_t v) {
    body_.column(id).s32(v);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_s64(uint32_t id, int64_t v) {
    body_.column(id).s64(v);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_f16(uint32_t id, float v) {
    body_.column(id).f16(v);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_point2d(uint32_t id, double x, double y) {
    body_.column(id).point2d(x, y);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_point3d(uint32_t id, double x, double y, double z) {
    body_.column(id).point3d(x, y, z);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_point3d_f(uint32_t id, float x, float y, float z) {
    body_.column(id).point3d_f(x, y, z);
    ++columns_;
    return *this;
}
kv5_sim_row_t& kv5_sim_row_t::col_blob(uint32_t id, const void* data, size_t n) {
    body_.column(id).blob(data, n);
    ++columns_;
    return *this;
}
// Appends ready-made content as the value, so a test can send a type or shape that the other
// methods do not produce. It counts as one column whatever the writer holds.
kv5_sim_row_t& kv5_sim_row_t::col_raw(uint32_t id, const kv5_sim_writer_t& value) {
    body_.column(id).append(value);
    ++columns_;
    return *this;
}

// The count comes first on the wire but is known only after the last column, which is why the body
// is kept apart until now. The row is not changed, so it can be encoded again or extended.
std::vector<uint8_t> kv5_sim_row_t::encode() const {
    kv5_sim_writer_t w;
    w.row(columns_).append(body_);
    return w.bytes;
}

// The list decides everything: columns appear in its order, a repeated id is written twice, and an
// empty list gives a row with a count of zero.
std::vector<uint8_t> kv5_sim_encode_gaze(const kv5_sim_gaze_t& g,
                                         const std::vector<uint32_t>& columns) {
    kv5_sim_row_t r;
    for (uint32_t id : columns) {
        // Ids 8 to 13 repeat the fields of 2 to 7 for the right eye, six apart. Id 4 is therefore
        // left.third and id 10 is right.third. For the shared columns e is set but not used.
        const kv5_sim_gaze_eye_t& e = (id >= 8 && id <= 13) ? g.right : g.left;
        switch (id) {
            case 1:
                r.col_s64(1, g.timestamp_us);
                break;
            case 2:
            case 8:
                put_p3(r, id, e.first);
                break;
            case 3:
            case 9:
                put_p3(r, id, e.second);
                break;
            case 4:
            case 10:
                put_p3(r, id, e.third);
                break;
            case 5:
            case 11:
                r.col_point2d(id, e.point[0], e.point[1]);
                break;
            case 6:
            case 12:
                r.col_f16(id, e.value);
                break;
            case 7:
            case 13:
                r.col_u32(id, e.validity);
                break;
            case 14:
                r.col_u32(id, g.col14);
                break;
            case 17:
                r.col_u32(id, g.col17);
                break;
            case 20:
                r.col_u32(id, g.col20);
                break;
            case 21:
                r.col_u32(id, g.col21);
                break;
            case 22:
                r.col_u32(id, g.col22);
                break;
            case 23:
                put_p3(r, id, g.col23);
                break;
            case 24:
                put_p3(r, id, g.col24);
                break;
            case 27:
                r.col_u32(id, g.col27);
                break;
            case 28:
                r.col_point2d(id, g.point28[0], g.point28[1]);
                break;
            case 100:
                put_p3(r, id, g.col100);
                break;
            case 102:
                put_p3(r, id, g.col102);
                break;
            case 103:
                r.col_u32(id, g.col103);
                break;
            case 104:
                put_p3(r, id, g.col104);
                break;
            case 106:
                put_p3(r, id, g.col106);
                break;
            case 107:
                r.col_u32(id, g.col107);
                break;
            // Writing a zero instead of skipping the id keeps the number of columns equal to the
            // length of the list.
            default:
                r.col_u32(id, 0);
                break;  // a column the client does not know
        }
    }
    return r.encode();
}

std::vector<uint8_t> kv5_sim_encode_wearable(const kv5_sim_wearable_t& w,
                                             const std::vector<uint32_t>& columns) {
    kv5_sim_row_t r;
    for (uint32_t id : columns) {
        // The point columns lie outside the 8 to 13 block: 16 is the left eye's and 17 the right
        // eye's, hence the extra test.
        const kv5_sim_wearable_eye_t& e = (id >= 8 && id <= 13) || id == 17 ? w.right : w.left;
        switch (id) {
            case 1:
                r.col_s64(1, w.timestamp_us);
                break;
            case 2:
            case 8:
                r.col_point3d_f(id, e.first[0], e.first[1], e.first[2]);
                break;
            case 3:
            case 9:
                r.col_u32(id, e.first_validity);
                break;
            case 4:
            case 10:
                r.col_point3d_f(id, e.second[0], e.second[1], e.second[2]);
                break;
            case 5:
            case 11:
                r.col_u32(id, e.second_validity);
                break;
            case 6:
            case 12:
                r.col_f16(id, e.value1);
                break;
            case 7:
            case 13:
                r.col_f16(id, e.value2);
                break;
            case 14:
                r.col_u32(id, w.col14);
                break;
            case 15:
                r.col_u32(id, w.col15);
                break;
            case 16:
            case 17:
                r.col_point2d(id, e.point[0], e.point[1]);
                break;
            case 18:
                r.col_point3d_f(id, w.col18[0], w.col18[1], w.col18[2]);
                break;
            case 19:
                r.col_u32(id, w.col19);
                break;
            case 20:
                r.col_point3d_f(id, w.col20[0], w.col20[1], w.col20[2]);
                break;
            case 21:
                r.col_u32(id, w.col21);
                break;
            default:
                r.col_u32(id, 0);
                break;
        }
    }
    return r.encode();
}

// Always the same two columns, the time and then a signed value, so this row takes no column list.
std::vector<uint8_t> kv5_sim_encode_presence(int64_t timestamp_us, int32_t presence) {
    kv5_sim_row_t r;
    r.col_s64(1, timestamp_us).col_s32(2, presence);
    return r.encode();
}

// The blob's length comes from the pixel buffer and is not checked against width and height, so
// the caller must keep the three in step.
std::vector<uint8_t> kv5_sim_encode_image(int64_t timestamp_us, const kv5_sim_image_t& image) {
    kv5_sim_row_t r;
    r.col_s64(1, timestamp_us)
        .col_u32(2, image.bits_per_pixel)
        .col_u32(3, image.width)
        .col_u32(4, image.height)
        .col_blob(5, image.pixels.data(), image.pixels.size());
    return r.encode();
}

// Accepts only binary PGM with a maximum value of 255. On a bad header *out is untouched, but a
// file with too few pixels fails after *out was resized, so use the image only when the result is
// true.
bool kv5_sim_load_pgm(const std::string& path, kv5_sim_image_t* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    // Two characters for the scan below plus the terminating zero.
    char magic[3] = {0, 0, 0};
    unsigned w = 0, h = 0, maxval = 0;
    bool ok = fscanf(f, "%2s", magic) == 1 && strcmp(magic, "P5") == 0;
    // Comment lines between the header words are skipped.
    auto word = [&](unsigned* v) {
        int c;
        while ((c = fgetc(f)) != EOF) {
            if (c == '#') {
                // Drops the rest of a comment line. The outer loop then goes on, so several
                // comments in a row are skipped.
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            } else if (c > ' ') {
                // The first character of the number is put back so that fscanf reads it whole.
                ungetc(c, f);
                break;
            }
        }
        // At the end of the file the loop stops without a character, and this scan reports the
        // failure.
        return fscanf(f, "%u", v) == 1;
    };
    // The order is that of the header: width, height, maximum value. The first failure stops the
    // chain, so no later word is read.
    ok = ok && word(&w) && word(&h) && word(&maxval) && maxval == 255;
    // A bounded size: the simulator holds the image and sends it whole.
    ok = ok && w > 0 && h > 0 && w <= 8192 && h <= 8192;
    // Exactly one byte is taken. The pixels are binary and may themselves look like white space or
    // a comment sign, so the skipping above must not be used here.
    if (ok) ok = fgetc(f) != EOF;  // the single whitespace after maxval
    if (ok) {
        out->width = w;
        out->height = h;
        out->bits_per_pixel = 8;
        // Widened before the multiplication. The largest accepted image takes 8192 * 8192 =
        // 67108864 bytes.
        out->pixels.resize(size_t(w) * h);
        // A short read counts as failure, while bytes after the last pixel are ignored.
        ok = fread(out->pixels.data(), 1, out->pixels.size(), f) == out->pixels.size();
    }
    fclose(f);
    return ok;
}

// Counts only real values: with the items prolog, A, prolog, B, index 0 is A and index 1 is B. The
// pointer leads into args, so it holds only while args is unchanged; past the last value it is
// null.
const kv5_sim_item_t* kv5_sim_request_t::value(size_t i) const {
    for (const kv5_sim_item_t& it : args) {
        if (it.type == KV5_SIM_FIELD_PROLOG) continue;
        if (i == 0) return &it;
        --i;
    }
    return nullptr;
}

// A missing argument reads as 0, the same as a real zero, so call value when the difference
// matters. Only the low 32 bits are kept.
uint32_t kv5_sim_request_t::value_u32(size_t i) const {
    const kv5_sim_item_t* v = value(i);
    return v ? uint32_t(v->u) : 0;
}

// Reads the item's number field and does not convert from the integer field that value_u32 uses.
double kv5_sim_request_t::value_number(size_t i) const {
    const kv5_sim_item_t* v = value(i);
    return v ? v->number : 0.0;
}

// Returns a copy, which stays valid after the request is gone. A missing argument gives an empty
// string.
std::string kv5_sim_request_t::value_text(size_t i) const {
    const kv5_sim_item_t* v = value(i);
    return v ? v->text : std::string();
}
