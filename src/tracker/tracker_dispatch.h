// Dispatch of the packets a tracker sends unasked (stream data and notifications) to the
// receivers of the client's configuration, and the decoders that turn each parsed packet
// into its record.
//
// Threads: called on the thread that feeds the parser, with the client's connection lock
// held (the processing thread, or a command waiting for its reply). The functions keep no
// state; receivers must not call operations of their own tracker.
// Lifetime: a package and everything it points to are the parser's and valid only until
// the next parse, so every decoder reads the package and calls its receiver before it
// returns; records are built on the stack and valid only during the receiver call.
//
// Results: 0, TRACKER_ERROR_INTERNAL for a malformed packet (logged by the decoder, named
// as its function), TRACKER_ERROR_OPERATION_FAILED when the receiver refuses the record
// or none is configured (not logged here: the caller of tracker_process_package logs
// every non-zero result).
#pragma once

#include "tracker/tracker.h"
#include "tracker/tracker_streams.h"
#include "transport/transport.h"
#include "yrb/yrb_parser.h"

typedef struct tracker_dispatch_context_t {
    const tracker_config_t* config;       // receivers; null means no receiver is configured
    void* user;                           // first argument of every receiver (config->user)
    const tracker_custom_log_t* log;      // may be null: nothing is logged
    const tracker_custom_alloc_t* alloc;  // may be null; the decoders allocate nothing today
    unsigned int protocol_version;
    // Raised once for every packet that is not a response; may be null.
    transport_signal_t* data_processed;
} tracker_dispatch_context_t;

// Stream data (kind 3) to tracker_process_subscription, notifications (kind 6) to
// tracker_process_notification, other kinds are not dispatched (0). Raises the
// data-processed signal for every packet that is not a response, whatever the result.
tracker_error_t tracker_process_package(const tracker_dispatch_context_t* ctx,
                                        const yrb_package_t* package);
// By stream kind; kinds without a decoder (0, 4, 7, above 11) give 0.
tracker_error_t tracker_process_subscription(const tracker_dispatch_context_t* ctx,
                                             const yrb_package_t* package);
// 0 when accepted or not delivered; TRACKER_ERROR_INTERNAL for a pause state above 1 or a
// value of the wrong type; TRACKER_ERROR_OPERATION_FAILED when refused or no receiver.
tracker_error_t tracker_process_notification(const tracker_dispatch_context_t* ctx,
                                             const yrb_package_t* package);

tracker_error_t tracker_process_gaze(const tracker_dispatch_context_t* ctx,
                                     const yrb_package_t* package);
tracker_error_t tracker_process_wearable(const tracker_dispatch_context_t* ctx,
                                         const yrb_package_t* package);
tracker_error_t tracker_process_presence(const tracker_dispatch_context_t* ctx,
                                         const yrb_package_t* package);
// Image decoders hand a frame out only when column 5 brought pixels, width x height is
// neither 0 nor above TRACKER_IMAGE_MAX_PIXELS and the blob holds every pixel of the
// announced depth; a frame that fails these checks is TRACKER_ERROR_INTERNAL.
tracker_error_t tracker_process_image(const tracker_dispatch_context_t* ctx,
                                      const yrb_package_t* package);
tracker_error_t tracker_process_clean_ir(const tracker_dispatch_context_t* ctx,
                                         const yrb_package_t* package);
tracker_error_t tracker_process_diagnostics_image(const tracker_dispatch_context_t* ctx,
                                                  const yrb_package_t* package);
tracker_error_t tracker_process_digital_syncport_data(const tracker_dispatch_context_t* ctx,
                                                      const yrb_package_t* package);
tracker_error_t tracker_process_custom_stream(const tracker_dispatch_context_t* ctx,
                                              const yrb_package_t* package);
// A region-group list above 10 entries or an LED list above 64 refuses the row
// (TRACKER_ERROR_INTERNAL): the record has no room for them.
tracker_error_t tracker_process_image_collection(const tracker_dispatch_context_t* ctx,
                                                 const yrb_package_t* package);

// The client's error line ("%s(%i): error \"%s\" (%08x) in function \"%s\"", file name
// "tracker_yrb"), cut to 255 characters; nothing without a log sink. Returns error.
tracker_error_t tracker_dispatch_log_error(const tracker_custom_log_t* log, tracker_error_t error,
                                           const char* function, int line);
