// Packet dispatch, stream decoders and notifications of the tracker client. See
// tracker_dispatch.h for the threading and lifetime rules: everything here reads the
// parser's package in place and finishes with it before returning.
#include "tracker/tracker_dispatch.h"

#include <stdio.h>
#include <string.h>

namespace {

// The decoders are members of the YRB client in spirit; their log lines carry its name.
const char kFile[] = "tracker_yrb";

// Expands to the error code itself, because the logger hands back the error it is given. A single
// return statement therefore logs the failure and refuses the packet. __LINE__ is taken where the
// macro is used, so the log line points at the check that failed. ctx is dereferenced here and
// must not be null.
#define DISPATCH_FAIL(ctx, function) \
    tracker_dispatch_log_error((ctx)->log, TRACKER_ERROR_INTERNAL, (function), __LINE__)

// A receiver's verdict: 1 accepts, anything else (or no receiver at all) refuses.
tracker_error_t verdict(int result) {
    // The comparison is with exactly 1, not with non-zero: a receiver that returns 2 or -1 has
    // refused the record.
    return result == 1 ? TRACKER_ERROR_NO_ERROR : TRACKER_ERROR_OPERATION_FAILED;
}

// Hands a record to its receiver; a missing receiver refuses it like a receiver that does.
template <class Receiver, class... Args>
tracker_error_t hand_to_receiver(const tracker_dispatch_context_t* ctx,
                                 Receiver tracker_config_t::*slot, Args... args) {
    // slot is a pointer to a member of tracker_config_t, so one template serves receivers of
    // differing signatures. The argument pack carries the record and, for the image streams, the
    // pixel pointer as well. Records are passed by address from the decoder's stack, which is why
    // a receiver must copy what it wants to keep.
    const tracker_config_t* config = ctx->config;
    if (config == nullptr || config->*slot == nullptr) return TRACKER_ERROR_OPERATION_FAILED;
    return verdict((config->*slot)(ctx->user, args...));
}

// The single column row of a stream packet, or null when the packet has another shape.
const yrb_value_t* row_of(const yrb_package_t* package) {
    // A stream packet carries one value, the row, and its columns sit inside that row. Two values,
    // or none, make the packet malformed as a whole.
    if (package == nullptr || package->value_count != 1 || package->values == nullptr)
        return nullptr;
    const yrb_value_t* row = &package->values[0];
    if (row->type != YRB_VALUE_ROW) return nullptr;
    // A row with no columns may have a null item pointer. It passes here, the walk over it does
    // nothing, and the decoder goes on with a record that is still all zero.
    if (row->value.row.count > 0 && row->value.row.items == nullptr) return nullptr;
    return row;
}

// Reads the point3d member without looking at the value's type. The caller must have checked the
// type first, through want for columns or value_of for notification values.
tracker_point3d_t p3(const yrb_value_t& v) {
    return tracker_point3d_t{v.value.point3d.x, v.value.point3d.y, v.value.point3d.z};
}

// Carries the same precondition as p3: the type must already be known to be a 2D point.
tracker_point2d_t p2(const yrb_value_t& v) {
    return tracker_point2d_t{v.value.point2d.x, v.value.point2d.y};
}

// A blob column whose length says there are bytes but that points nowhere is malformed.
bool blob_ok(const yrb_value_t& v) {
    // An empty blob with a null pointer is accepted, so code that receives the pointer must look
    // at the length before reading through it.
    return v.value.blob.length == 0 || v.value.blob.data != nullptr;
}

// Walks the row and hands each column to the decoder's store function, which answers
// 1 stored, 0 unknown id (skipped), -1 known id with the wrong kind or a bad value.
template <typename Store>
tracker_error_t walk_row(const tracker_dispatch_context_t* ctx, const yrb_package_t* package,
                         const char* function, Store store) {
    // The row is checked once, before the loop, so the store functions can take each column as it
    // comes. Columns are stored in packet order: if an id occurs twice, the later value replaces
    // the earlier one, and an id that never occurs leaves its field at the zero the decoder
    // started with.
    const yrb_value_t* row = row_of(package);
    if (row == nullptr) return DISPATCH_FAIL(ctx, function);
    for (uint32_t i = 0; i < row->value.row.count; ++i) {
        const yrb_column_t& column = row->value.row.items[i];
        // The walk stops at the first bad column, which leaves the record partly filled. That is
        // harmless because the decoders return on an error before the record reaches a receiver. A
        // result of 0 passes this test as well, so a column id unknown to the decoder does not
        // cost the rest of the packet.
        if (store(column.id, column.value) < 0) return DISPATCH_FAIL(ctx, function);
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Expected column kind for the store functions: -1 on a mismatch.
inline int want(const yrb_value_t& v, uint32_t kind) {
    // Gives 1 or -1 so that the result fits the store convention of walk_row. Callers test it with
    // < 0 before they read the value.
    return v.type == kind ? 1 : -1;
}

// Trusts that the caller has matched the column against kGazeEyeKinds[offset]. This switch and
// that table describe the same six-column block, so a change to one needs the same change in the
// other. The default branch stands for offset 5, the largest that a remainder of 6 can give.
void store_gaze_eye(tracker_gaze_eye_t* eye, uint32_t offset, const yrb_value_t& v) {
    switch (offset) {
        case 0:
        case 1:
        case 2:
            eye->points3d[offset] = p3(v);
            break;
        case 3:
            eye->gaze_point = p2(v);
            break;
        case 4:
            eye->value = v.value.f32;
            break;
        default:
            eye->validity = v.value.u32;
            break;
    }
}

// Kinds of the gaze eye block columns, by offset from the block's first column.
const uint32_t kGazeEyeKinds[6] = {YRB_COLUMN_POINT3D, YRB_COLUMN_POINT3D, YRB_COLUMN_POINT3D,
                                   YRB_COLUMN_POINT2D, YRB_COLUMN_FLOAT,   YRB_COLUMN_U32};

// The present flag lets a receiver tell a column that was sent with the value 0 from one that was
// not sent. The kind is checked before either field is written, so a mismatch leaves the field
// untouched.
int store_optional_u32(tracker_optional_u32_t* field, const yrb_value_t& v) {
    if (want(v, YRB_COLUMN_U32) < 0) return -1;
    field->present = 1;
    field->value = v.value.u32;
    return 1;
}

// The point counterpart of store_optional_u32: a point of three zeros with present set to 1 was
// really sent, while present 0 means the column was absent.
int store_optional_point3d(tracker_optional_point3d_t* field, const yrb_value_t& v) {
    if (want(v, YRB_COLUMN_POINT3D) < 0) return -1;
    field->present = 1;
    field->point = p3(v);
    return 1;
}

// Pixels announced by the image columns must be a real, bounded frame that the blob
// holds completely: receivers index the pixels by width and height.
bool image_ok(uint32_t bits_per_pixel, uint32_t width, uint32_t height, uint64_t data_size) {
    // Both factors are widened before the multiplication. In 32 bits a frame of 65536 by 65536
    // would wrap to 0 pixels, and other sizes would wrap to small, plausible counts; in 64 bits
    // the product of two 32-bit numbers fits.
    const uint64_t pixels = (uint64_t)width * (uint64_t)height;
    if (pixels == 0 || pixels > TRACKER_IMAGE_MAX_PIXELS) return false;
    // The upper limit keeps a pixel to at most 8 bytes, which the size calculation below relies on
    // to stay within 64 bits.
    if (bits_per_pixel == 0 || bits_per_pixel > 64) return false;
    // Rounds up to whole bytes: 8 bits give 15 / 8 = 1 byte, 10 bits give 17 / 8 = 2 bytes. A 640
    // by 480 frame at 10 bits therefore needs 640 * 480 * 2 = 614400 bytes. A blob that is larger
    // than needed is accepted.
    const uint64_t bytes_per_pixel = (bits_per_pixel + 7u) / 8u;
    return data_size >= pixels * bytes_per_pixel;  // at most 2^26 * 8: no overflow
}

void raise_data_processed(const tracker_dispatch_context_t* ctx) {
    // The signal is optional, and a failed raise is ignored on purpose of the cast: the packet has
    // been handled by then, and its result should not depend on the signal.
    if (ctx->data_processed != nullptr) (void)transport_signal_raise(ctx->data_processed);
}

void copy_string(tracker_notification_t* record, const char* text) {
    if (text == nullptr) text = "";
    // strncpy writes no terminator when the text fills the space it is given, so the last byte is
    // set separately. Longer text is cut without an error, and shorter text is padded with zeros.
    strncpy(record->value.str, text, sizeof record->value.str - 1);
    record->value.str[sizeof record->value.str - 1] = '\0';
}

}  // namespace

tracker_error_t tracker_dispatch_log_error(const tracker_custom_log_t* log, tracker_error_t error,
                                           const char* function, int line) {
    // Returns the error unchanged on each path, so a caller can wrap it around a return value.
    // Success and a missing log function both skip the formatting.
    if (error == TRACKER_ERROR_NO_ERROR || log == nullptr || log->fn == nullptr) return error;
    char text[256];
    // snprintf cuts the line to 255 characters and terminates it.
    snprintf(text, sizeof text, "%s(%i): error \"%s\" (%08x) in function \"%s\"", kFile, line,
             tracker_string_from_error(error), (unsigned)error, function);
    // The text lives in this function's stack buffer, so the log function must copy it if it keeps
    // it beyond the call.
    log->fn(log->user, TRACKER_LOG_ERROR, text);
    return error;
}

tracker_error_t tracker_process_package(const tracker_dispatch_context_t* ctx,
                                        const yrb_package_t* package) {
    // Refused without a log line, since the log is reached through ctx and ctx may be the null
    // one.
    if (ctx == nullptr || package == nullptr) return TRACKER_ERROR_INTERNAL;
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    // The two package kinds handled here go to their own dispatcher. A package of another kind
    // falls through with NO_ERROR.
    if (package->kind == YRB_PACKAGE_STREAM)
        result = tracker_process_subscription(ctx, package);
    else if (package->kind == YRB_PACKAGE_NOTIFICATION)
        result = tracker_process_notification(ctx, package);
    // Raised after the receiver has returned, so whoever waits on the signal finds the packet's
    // handling finished. It is raised whatever the result, also for a malformed or refused packet.
    // A response raises nothing here.
    if (package->kind != YRB_PACKAGE_RESPONSE) raise_data_processed(ctx);
    return result;
}

tracker_error_t tracker_process_subscription(const tracker_dispatch_context_t* ctx,
                                             const yrb_package_t* package) {
    // Dereferences package directly, so the null check in tracker_process_package has to come
    // first for callers that may hold a null pointer.
    switch (package->stream_kind) {
        case YRB_STREAM_GAZE:
            return tracker_process_gaze(ctx, package);
        case YRB_STREAM_IMAGE:
            return tracker_process_image(ctx, package);
        case YRB_STREAM_CLEAN_IR:
            return tracker_process_clean_ir(ctx, package);
        case YRB_STREAM_PRESENCE:
            return tracker_process_presence(ctx, package);
        case YRB_STREAM_WEARABLE:
            return tracker_process_wearable(ctx, package);
        case YRB_STREAM_CUSTOM:
            return tracker_process_custom_stream(ctx, package);
        case YRB_STREAM_DIAGNOSTICS_IMAGE:
            return tracker_process_diagnostics_image(ctx, package);
        case YRB_STREAM_DIGITAL_SYNCPORT:
            return tracker_process_digital_syncport_data(ctx, package);
        case YRB_STREAM_IMAGE_COLLECTION:
            return tracker_process_image_collection(ctx, package);
        default:
            // A stream without a decoder here is consumed as a success, which keeps an unexpected
            // stream from being reported as a failure.
            return TRACKER_ERROR_NO_ERROR;
    }
}

tracker_error_t tracker_process_gaze(const tracker_dispatch_context_t* ctx,
                                     const yrb_package_t* package) {
    tracker_gaze_data_t record;
    // Zeroing comes first because columns may be missing: their fields then read 0, and the
    // optional ones read as not present, rather than holding stack contents.
    memset(&record, 0, sizeof record);
    tracker_error_t error =
        walk_row(ctx, package, "process_gaze", [&](uint32_t id, const yrb_value_t& v) -> int {
            if (id == 1) {
                if (want(v, YRB_COLUMN_S64) < 0) return -1;
                record.timestamp = v.value.s64;
                return 1;
            }
            // Ids 2 to 7 are the left eye and 8 to 13 the right, with the same six columns in the
            // same order. Id 10 gives offset (10 - 2) % 6 = 2, the third 3D point, and goes to the
            // right eye; id 7 gives offset 5, the validity, and goes to the left.
            if (id >= 2 && id <= 13) {
                const uint32_t offset = (id - 2) % 6;
                if (want(v, kGazeEyeKinds[offset]) < 0) return -1;
                store_gaze_eye(id < 8 ? &record.left : &record.right, offset, v);
                return 1;
            }
            switch (id) {
                case 14:
                    return store_optional_u32(&record.column_14, v);
                case 17:
                    return store_optional_u32(&record.column_17, v);
                case 20:
                    return store_optional_u32(&record.column_20, v);
                case 21:
                    return store_optional_u32(&record.column_21, v);
                case 22:
                    return store_optional_u32(&record.column_22, v);
                case 23:
                    return store_optional_point3d(&record.column_23, v);
                case 24:
                    return store_optional_point3d(&record.column_24, v);
                case 27:
                    // Columns 27 and 28 have no present flag in the record, unlike the optional
                    // columns above, so a receiver sees zeros both when they are absent and when
                    // they were sent as zero.
                    if (want(v, YRB_COLUMN_U32) < 0) return -1;
                    record.number_27 = v.value.u32;
                    return 1;
                case 28:
                    if (want(v, YRB_COLUMN_POINT2D) < 0) return -1;
                    record.point2d_28 = p2(v);
                    return 1;
                default:
                    return 0;
            }
        });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    // Reached once the whole row has been accepted, so the receiver does not see a half-decoded
    // sample. With no gaze receiver configured the result is OPERATION_FAILED, although the packet
    // itself was well formed.
    return hand_to_receiver(ctx, &tracker_config_t::gaze, &record);
}

tracker_error_t tracker_process_wearable(const tracker_dispatch_context_t* ctx,
                                         const yrb_package_t* package) {
    tracker_wearable_data_t record;
    memset(&record, 0, sizeof record);
    tracker_error_t error =
        walk_row(ctx, package, "process_wearable", [&](uint32_t id, const yrb_value_t& v) -> int {
            // This bound also serves the last switch below, whose default branch takes what is
            // left over as 19 or 21. If the range is widened, each new id needs its own case, or
            // it would be stored as a validity.
            if (id == 0 || id > 21) return 0;
            if (id >= 2 && id <= 13) {
                // Each eye: point, validity, point, validity, value, value.
                tracker_wearable_eye_t* eye = id < 8 ? &record.left : &record.right;
                // The offset restarts for the second eye: id 3 gives 1 and is the left eye's first
                // validity, and id 9 gives (9 - 2) % 6 = 1, the same field of the right eye.
                switch ((id - 2) % 6) {
                    case 0:
                        if (want(v, YRB_COLUMN_POINT3D) < 0) return -1;
                        eye->first_point = p3(v);
                        return 1;
                    case 1:
                        if (want(v, YRB_COLUMN_U32) < 0) return -1;
                        eye->first_point_validity = v.value.u32;
                        return 1;
                    case 2:
                        if (want(v, YRB_COLUMN_POINT3D) < 0) return -1;
                        eye->second_point = p3(v);
                        return 1;
                    case 3:
                        if (want(v, YRB_COLUMN_U32) < 0) return -1;
                        eye->second_point_validity = v.value.u32;
                        return 1;
                    case 4:
                        if (want(v, YRB_COLUMN_FLOAT) < 0) return -1;
                        eye->first_value = v.value.f32;
                        return 1;
                    default:
                        if (want(v, YRB_COLUMN_FLOAT) < 0) return -1;
                        eye->second_value = v.value.f32;
                        return 1;
                }
            }
            switch (id) {
                case 1:
                    if (want(v, YRB_COLUMN_S64) < 0) return -1;
                    record.timestamp = v.value.s64;
                    return 1;
                case 14:
                case 15:
                    if (want(v, YRB_COLUMN_U32) < 0) return -1;
                    (id == 14 ? record.number_14 : record.number_15) = v.value.u32;
                    return 1;
                case 16:
                case 17:
                    // The 2D points arrive outside the per-eye blocks, yet they are stored in the
                    // eye records: 16 in the left, 17 in the right.
                    if (want(v, YRB_COLUMN_POINT2D) < 0) return -1;
                    (id == 16 ? record.left : record.right).point2d = p2(v);
                    return 1;
                case 18:
                case 20:
                    if (want(v, YRB_COLUMN_POINT3D) < 0) return -1;
                    if (id == 18) {
                        // The present flag follows the point column alone. If validity column 19
                        // arrives without 18, the validity is stored while column_18_present stays
                        // 0; columns 20 and 21 behave the same way.
                        record.column_18_present = 1;
                        record.column_18_point = p3(v);
                    } else {
                        record.column_20_present = 1;
                        record.column_20_point = p3(v);
                    }
                    return 1;
                default:  // 19, 21
                    if (want(v, YRB_COLUMN_U32) < 0) return -1;
                    (id == 19 ? record.column_18_validity : record.column_20_validity) =
                        v.value.u32;
                    return 1;
            }
        });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    return hand_to_receiver(ctx, &tracker_config_t::wearable, &record);
}

tracker_error_t tracker_process_presence(const tracker_dispatch_context_t* ctx,
                                         const yrb_package_t* package) {
    tracker_presence_data_t record;
    memset(&record, 0, sizeof record);
    tracker_error_t error =
        walk_row(ctx, package, "process_presence", [&](uint32_t id, const yrb_value_t& v) -> int {
            if (id == 1) {
                if (want(v, YRB_COLUMN_S64) < 0) return -1;
                record.timestamp = v.value.s64;
                return 1;
            }
            if (id == 2) {
                if (want(v, YRB_COLUMN_S32) < 0) return -1;
                // Stored as the signed number received, with no check of its range.
                record.presence = v.value.s32;
                return 1;
            }
            return 0;
        });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    return hand_to_receiver(ctx, &tracker_config_t::presence, &record);
}

namespace {

// Shared by the camera and clean IR decoders, which read the same five columns.
struct image_columns_t {
    // Collects the columns before any record is built, because width, height, depth and blob size
    // can be judged together only when the whole row has been read, whatever order the columns
    // came in. data points into the package and is not owned.
    int64_t timestamp = 0;
    uint32_t bits_per_pixel = 0, width = 0, height = 0;
    // Kept apart from data_size so that a row without a blob column differs from one with an empty
    // blob. The first is skipped quietly; the second fails the size check, as even one pixel needs
    // at least a byte.
    bool has_data = false;
    uint64_t data_size = 0;
    const void* data = nullptr;
    int32_t column_6 = 0;
};

int store_image_column(image_columns_t* image, bool clean_ir, uint32_t id, const yrb_value_t& v) {
    switch (id) {
        case 1:
            if (want(v, YRB_COLUMN_S64) < 0) return -1;
            image->timestamp = v.value.s64;
            return 1;
        case 2:
        case 3:
        case 4:
            if (want(v, YRB_COLUMN_U32) < 0) return -1;
            (id == 2   ? image->bits_per_pixel
             : id == 3 ? image->width
                       : image->height) = v.value.u32;
            return 1;
        case 5:
            if (want(v, YRB_COLUMN_BLOB) < 0 || !blob_ok(v)) return -1;
            image->has_data = true;
            image->data_size = v.value.blob.length;
            image->data = v.value.blob.data;
            return 1;
        case 6:
            // For the camera stream column 6 counts as an unknown id and is skipped before its
            // kind is looked at, so a column 6 of another kind does not make a camera packet fail.
            if (!clean_ir) return 0;
            if (want(v, YRB_COLUMN_S32) < 0) return -1;
            image->column_6 = v.value.s32;
            return 1;
        default:
            return 0;
    }
}

// Decodes an image row; *deliver is false for a row without pixels (consumed quietly).
tracker_error_t decode_image(const tracker_dispatch_context_t* ctx, const yrb_package_t* package,
                             bool clean_ir, const char* function, image_columns_t* image,
                             bool* deliver) {
    *deliver = false;
    tracker_error_t error =
        walk_row(ctx, package, function, [&](uint32_t id, const yrb_value_t& v) {
            return store_image_column(image, clean_ir, id, v);
        });
    // Two exits share this line. A decoding failure returns its error, and a row without pixels
    // returns NO_ERROR with *deliver still false, so callers must test both before using the
    // image.
    if (error != TRACKER_ERROR_NO_ERROR || !image->has_data) return error;
    // Checked after the walk, since the blob may precede the columns that give its dimensions.
    if (!image_ok(image->bits_per_pixel, image->width, image->height, image->data_size))
        return DISPATCH_FAIL(ctx, function);
    *deliver = true;
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace

tracker_error_t tracker_process_image(const tracker_dispatch_context_t* ctx,
                                      const yrb_package_t* package) {
    image_columns_t image;
    bool deliver = false;
    tracker_error_t error = decode_image(ctx, package, false, "process_image", &image, &deliver);
    // Also returns NO_ERROR for a row without pixels, in which case the receiver is not called.
    if (error != TRACKER_ERROR_NO_ERROR || !deliver) return error;
    tracker_image_data_t record;
    memset(&record, 0, sizeof record);
    record.timestamp = image.timestamp;
    record.bits_per_pixel = image.bits_per_pixel;
    record.width = image.width;
    record.height = image.height;
    record.data_size = image.data_size;
    // The pixels are not copied: the receiver gets a pointer into the package beside the record,
    // and data_size in the record tells how many bytes it covers.
    return hand_to_receiver(ctx, &tracker_config_t::image, &record, image.data);
}

tracker_error_t tracker_process_clean_ir(const tracker_dispatch_context_t* ctx,
                                         const yrb_package_t* package) {
    image_columns_t image;
    bool deliver = false;
    tracker_error_t error = decode_image(ctx, package, true, "process_clean_ir", &image, &deliver);
    if (error != TRACKER_ERROR_NO_ERROR || !deliver) return error;
    tracker_clean_ir_data_t record;
    memset(&record, 0, sizeof record);
    record.timestamp = image.timestamp;
    record.bits_per_pixel = image.bits_per_pixel;
    record.width = image.width;
    record.height = image.height;
    record.data_size = image.data_size;
    // Keeps the low 8 bits of the signed column: 1 stays 1, 256 becomes 0 and -1 becomes 255.
    // Going through uint32_t first makes the masking independent of how negative numbers are
    // handled.
    record.column_6 = (uint8_t)((uint32_t)image.column_6 & 0xffu);
    return hand_to_receiver(ctx, &tracker_config_t::clean_ir, &record, image.data);
}

tracker_error_t tracker_process_diagnostics_image(const tracker_dispatch_context_t* ctx,
                                                  const yrb_package_t* package) {
    tracker_diagnostics_image_data_t record;
    memset(&record, 0, sizeof record);
    bool has_data = false;
    const void* data = nullptr;
    tracker_error_t error = walk_row(ctx, package, "process_diagnostics_image",
                                     [&](uint32_t id, const yrb_value_t& v) -> int {
                                         if (id == 1) {
                                             if (want(v, YRB_COLUMN_S64) < 0) return -1;
                                             record.timestamp = v.value.s64;
                                             return 1;
                                         }
                                         if (id >= 2 && id <= 6) {
                                             if (want(v, YRB_COLUMN_U32) < 0) return -1;
                                             // Ids 2 to 6 fill words[0] to words[4]. The words are
                                             // passed on uninterpreted, so data_size is what
                                             // bounds reads of the blob.
                                             record.words[id - 2] = v.value.u32;
                                             return 1;
                                         }
                                         if (id == 7) {
                                             if (want(v, YRB_COLUMN_BLOB) < 0 || !blob_ok(v))
                                                 return -1;
                                             has_data = true;
                                             record.data_size = v.value.blob.length;
                                             data = v.value.blob.data;
                                             return 1;
                                         }
                                         return 0;
                                     });
    // A row without column 7 is consumed quietly. An empty blob does count as data here, so the
    // receiver can be called with data_size 0 and a null pointer.
    if (error != TRACKER_ERROR_NO_ERROR || !has_data) return error;
    return hand_to_receiver(ctx, &tracker_config_t::diagnostics_image, &record, data);
}

tracker_error_t tracker_process_digital_syncport_data(const tracker_dispatch_context_t* ctx,
                                                      const yrb_package_t* package) {
    tracker_digital_syncport_data_t record;
    memset(&record, 0, sizeof record);
    tracker_error_t error = walk_row(ctx, package, "process_digital_syncport_data",
                                     [&](uint32_t id, const yrb_value_t& v) -> int {
                                         if (id == 1) {
                                             if (want(v, YRB_COLUMN_S64) < 0) return -1;
                                             record.timestamp = v.value.s64;
                                             return 1;
                                         }
                                         if (id == 2 || id == 3) {
                                             if (want(v, YRB_COLUMN_U32) < 0) return -1;
                                             // Both columns are passed on as plain numbers;
                                             // neither has a present flag, so an absent one reads
                                             // as 0.
                                             if (id == 2)
                                                 record.column_2 = v.value.u32;
                                             else
                                                 record.column_3 = v.value.u32;
                                             return 1;
                                         }
                                         return 0;
                                     });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    return hand_to_receiver(ctx, &tracker_config_t::digital_syncport, &record);
}

tracker_error_t tracker_process_custom_stream(const tracker_dispatch_context_t* ctx,
                                              const yrb_package_t* package) {
    tracker_custom_stream_data_t record;
    memset(&record, 0, sizeof record);
    tracker_error_t error = walk_row(ctx, package, "process_custom_stream",
                                     [&](uint32_t id, const yrb_value_t& v) -> int {
                                         // Only the blob is of interest; columns with other ids
                                         // are skipped whatever their kind.
                                         if (id != 1) return 0;
                                         if (want(v, YRB_COLUMN_BLOB) < 0 || !blob_ok(v)) return -1;
                                         record.data_size = v.value.blob.length;
                                         record.data = v.value.blob.data;
                                         return 1;
                                     });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    // No test for a missing blob comes before this, unlike in the image decoders: a row without
    // column 1 still reaches the receiver, with data null and data_size 0.
    return hand_to_receiver(ctx, &tracker_config_t::custom_stream, &record);
}

tracker_error_t tracker_process_image_collection(const tracker_dispatch_context_t* ctx,
                                                 const yrb_package_t* package) {
    // About 1.4 KB: kept on the stack, one per packet.
    tracker_image_collection_data_t record;
    // Besides the missing columns this also clears both fixed arrays, so entries past the received
    // counts start out as zeros.
    memset(&record, 0, sizeof record);
    bool has_data = false;
    const void* data = nullptr;
    tracker_error_t error = walk_row(
        ctx, package, "process_image_collection", [&](uint32_t id, const yrb_value_t& v) -> int {
            if (id == 1) {
                if (want(v, YRB_COLUMN_S64) < 0) return -1;
                record.timestamp = v.value.s64;
                return 1;
            }
            // Id 8, the region group list, splits the number columns into two runs. Ids 2 to 7
            // fill words_a[0] to words_a[5], and ids 9 to 13 fill words_b[0] to words_b[4], so id
            // 11 lands in words_b[2].
            if ((id >= 2 && id <= 7) || (id >= 9 && id <= 13)) {
                if (want(v, YRB_COLUMN_U32) < 0) return -1;
                if (id <= 7)
                    record.words_a[id - 2] = v.value.u32;
                else
                    record.words_b[id - 9] = v.value.u32;
                return 1;
            }
            if (id == 8) {
                if (want(v, YRB_COLUMN_REGION_GROUP_LIST) < 0) return -1;
                const uint32_t count = v.value.region_groups.count;
                // A longer list than the record holds is refused rather than cut.
                if (count > TRACKER_IMAGE_COLLECTION_MAX_REGION_GROUPS) return -1;
                // A list that claims entries but has no array is malformed. With a count of 0 the
                // pointer does not matter, as the loop below does not run.
                if (count > 0 && v.value.region_groups.items == nullptr) return -1;
                // The groups are copied field by field, so this catches a change of size in one of
                // the two types, where a new or resized field would otherwise be dropped or the
                // memcpy of words would read the wrong length.
                static_assert(
                    sizeof(tracker_region_group_conf_t) == sizeof(yrb_region_group_conf_t),
                    "region group layouts differ");
                for (uint32_t i = 0; i < count; ++i) {
                    const yrb_region_group_conf_t& in = v.value.region_groups.items[i];
                    tracker_region_group_conf_t& out = record.region_groups[i];
                    out.first = in.first;
                    out.second = in.second;
                    out.third = in.third;
                    memcpy(out.words, in.words, sizeof out.words);
                }
                // Set after the copy; receivers read the first region_group_count entries and no
                // more.
                record.region_group_count = count;
                return 1;
            }
            if (id == 14) {
                if (want(v, YRB_COLUMN_LED_CONF_LIST) < 0) return -1;
                const uint32_t count = v.value.led_confs.count;
                // The same rule as for the region groups: the count is checked against the
                // record's array before anything is written, and a list that is too long fails the
                // whole packet.
                if (count > TRACKER_IMAGE_COLLECTION_MAX_LEDS) return -1;
                if (count > 0 && v.value.led_confs.items == nullptr) return -1;
                for (uint32_t i = 0; i < count; ++i) {
                    const yrb_led_conf_t& in = v.value.led_confs.items[i];
                    // The length is that of the destination array, so the write stays inside the
                    // record's entry.
                    memcpy(record.leds[i].words, in.words, sizeof record.leds[i].words);
                    record.leds[i].value = in.value;
                }
                record.led_count = count;
                return 1;
            }
            if (id == 15) {
                if (want(v, YRB_COLUMN_BLOB) < 0 || !blob_ok(v)) return -1;
                has_data = true;
                record.data_size = v.value.blob.length;
                data = v.value.blob.data;
                return 1;
            }
            return 0;
        });
    // Region groups and LEDs without a blob are not delivered: without column 15 the decoded
    // record is dropped and the packet counts as handled.
    if (error != TRACKER_ERROR_NO_ERROR || !has_data) return error;
    return hand_to_receiver(ctx, &tracker_config_t::image_collection, &record, data);
}

namespace {

// Notification kinds of the parser (by YRB operation).
enum : uint32_t {
    // The numbers on the right are what the parser puts in notification_kind and must stay in step
    // with it. They do not follow the order of the names: 1680 is 16, after 3110 at 15. Values
    // missing from the list, such as 3 to 7, end in the default branch of the notification switch.
    NK_1040 = 1,
    NK_1050 = 2,
    NK_1271 = 8,
    NK_1272 = 9,
    NK_1410 = 10,
    NK_1450 = 11,
    NK_1640 = 12,
    NK_3020 = 13,
    NK_3030 = 14,
    NK_3110 = 15,
    NK_1680 = 16,
    NK_3220 = 17,
    NK_3180 = 18,
    NK_3200 = 19,
    NK_3210 = 20,
    NK_3330 = 21
};

// The i-th value of a notification when it has the given type, else null.
const yrb_value_t* value_of(const yrb_package_t* package, int index, uint32_t type) {
    // Covers a package with too few values as well as one with none, so callers can ask for an
    // index without checking the count themselves.
    if (package->values == nullptr || package->value_count <= index) return nullptr;
    const yrb_value_t* v = &package->values[index];
    return v->type == type ? v : nullptr;
}

void set_boolean(tracker_notification_t* record, uint32_t type, uint32_t value) {
    // Sets the type, the kind tag and the value together, so a boolean notification cannot carry a
    // tag that disagrees with the member that was filled.
    record->type = type;
    record->value_kind = TRACKER_NOTIFICATION_VALUE_BOOLEAN;
    record->value.boolean = value;
}

}  // namespace

tracker_error_t tracker_process_notification(const tracker_dispatch_context_t* ctx,
                                             const yrb_package_t* package) {
    static const char kFunction[] = "process_notification";
    tracker_notification_t record;
    memset(&record, 0, sizeof record);
    // Set by name so that a notification without a value is tagged correctly whatever number NONE
    // has. Cases that carry a value overwrite it.
    record.value_kind = TRACKER_NOTIFICATION_VALUE_NONE;
    const yrb_value_t* v = nullptr;
    switch (package->notification_kind) {
        case NK_1040:
            // The value follows from the notification kind alone. Values in the package are not
            // looked at, so extra ones do no harm; the same holds for the other fixed pairs below.
            set_boolean(&record, TRACKER_NOTIFICATION_CALIBRATION_MODE_ENTERED, 1);
            break;
        case NK_1050:
            set_boolean(&record, TRACKER_NOTIFICATION_CALIBRATION_MODE_LEFT, 0);
            break;
        case NK_1271:
            set_boolean(&record, TRACKER_NOTIFICATION_YRB_1271, 1);
            break;
        case NK_1272:
            set_boolean(&record, TRACKER_NOTIFICATION_YRB_1272, 0);
            break;
        case NK_3020:
            set_boolean(&record, TRACKER_NOTIFICATION_YRB_3020, 1);
            break;
        case NK_3030:
            set_boolean(&record, TRACKER_NOTIFICATION_YRB_3030, 0);
            break;
        case NK_1410:
            // Delivered with the NONE tag from above, so the receiver must not read the value.
            record.type = TRACKER_NOTIFICATION_YRB_1410;
            break;
        case NK_1450: {
            const yrb_value_t* corners[3];
            // The three corners must all be there as 3D points before the record is filled; two
            // corners and a value of another type fail the packet. Their order in the package is
            // top left, top right, bottom left.
            for (int i = 0; i < 3; ++i) {
                corners[i] = value_of(package, i, YRB_VALUE_POINT3D);
                if (corners[i] == nullptr) return DISPATCH_FAIL(ctx, kFunction);
            }
            record.type = TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED;
            record.value_kind = TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA;
            record.value.display_area.top_left = p3(*corners[0]);
            record.value.display_area.top_right = p3(*corners[1]);
            record.value.display_area.bottom_left = p3(*corners[2]);
            break;
        }
        case NK_1640:
            if ((v = value_of(package, 0, YRB_VALUE_FLOAT)) == nullptr)
                return DISPATCH_FAIL(ctx, kFunction);
            record.type = TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED;
            record.value_kind = TRACKER_NOTIFICATION_VALUE_FLOAT;
            record.value.f32 = v->value.f32;
            break;
        case NK_1680:
            // The pair is sent reversed: its second number is the output frequency.
            if ((v = value_of(package, 0, YRB_VALUE_U32_PAIR)) == nullptr)
                return DISPATCH_FAIL(ctx, kFunction);
            record.type = TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED;
            record.value_kind = TRACKER_NOTIFICATION_VALUE_FLOAT;
            // A pair of 120 and 60 is delivered as 60.0. The record has the same type and value
            // kind as for 1640, so a receiver handles both forms of the message alike.
            record.value.f32 = (float)v->value.pair.second;
            break;
        case NK_3110:
            if ((v = value_of(package, 0, YRB_VALUE_U32)) == nullptr)
                return DISPATCH_FAIL(ctx, kFunction);
            // Only 0 and 1 are pause states; the dispatch logs the refusal.
            if (v->value.u32 > 1) return TRACKER_ERROR_INTERNAL;
            // The number picks the type and is delivered too: 1 gives DEVICE_PAUSED with boolean
            // 1, and 0 gives DEVICE_RESUMED with boolean 0.
            set_boolean(&record,
                        v->value.u32 == 1 ? TRACKER_NOTIFICATION_DEVICE_PAUSED
                                          : TRACKER_NOTIFICATION_DEVICE_RESUMED,
                        v->value.u32);
            break;
        case NK_3180:
            if ((v = value_of(package, 0, YRB_VALUE_U32)) == nullptr)
                return DISPATCH_FAIL(ctx, kFunction);
            record.type = TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED;
            record.value_kind = TRACKER_NOTIFICATION_VALUE_EYE;
            // A number outside 1 to 3 is reported as 3, both eyes, instead of failing the packet:
            // 2 stays 2, while 0 and 7 become 3. The receiver therefore sees a valid eye value.
            record.value.eye = (v->value.u32 >= 1 && v->value.u32 <= 3) ? v->value.u32 : 3u;
            break;
        case NK_3220:
            if ((v = value_of(package, 0, YRB_VALUE_U32)) == nullptr)
                return DISPATCH_FAIL(ctx, kFunction);
            record.type = TRACKER_NOTIFICATION_CALIBRATION_CHANGED;
            record.value_kind = TRACKER_NOTIFICATION_VALUE_U32;
            record.value.u32 = v->value.u32;
            break;
        case NK_3200:
        case NK_3210:
        case NK_3330:
            if ((v = value_of(package, 0, YRB_VALUE_STRING)) == nullptr)
                return DISPATCH_FAIL(ctx, kFunction);
            // The three string notifications differ in nothing but their type. The last branch is
            // NK_3330, as the case labels admit no other kind.
            record.type = package->notification_kind == NK_3200 ? TRACKER_NOTIFICATION_YRB_3200
                          : package->notification_kind == NK_3210
                              ? TRACKER_NOTIFICATION_YRB_3210
                              : TRACKER_NOTIFICATION_FACE_TYPE_CHANGED;
            record.value_kind = TRACKER_NOTIFICATION_VALUE_STRING;
            // The text is copied into the record and cut if it exceeds the record's buffer; a null
            // string arrives as an empty one.
            copy_string(&record, v->value.str);
            break;
        default:
            // Leaves before the receiver is called, so an unlisted kind succeeds even with no
            // receiver configured. tracker_process_package still raises the data-processed signal
            // for it.
            return TRACKER_ERROR_NO_ERROR;  // parsed but not delivered
    }
    return hand_to_receiver(ctx, &tracker_config_t::notification, &record);
}
