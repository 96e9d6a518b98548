// One-euro filter: an adaptive low-pass filter whose cutoff rises with the speed of the
// signal, so slow gaze movement is smoothed strongly and fast movement lags little. The
// kv5 module keeps one per eye and axis. Single precision except the time.
//
// A filter belongs to one thread (the device's processing thread); nothing here locks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ONE_EURO_DEFAULT_RATE_HZ 60.0f
#define ONE_EURO_DEFAULT_MIN_CUTOFF_HZ 1.0f
#define ONE_EURO_DEFAULT_BETA 10.0f
#define ONE_EURO_DEFAULT_DERIVATIVE_CUTOFF_HZ 1.0f

typedef struct one_euro_low_pass_filter_t {
    float filtered_value;
    float last_raw_value;
    uint8_t initialised;  // 0 until the first value
} one_euro_low_pass_filter_t;

typedef struct one_euro_filter_t {
    float rate;               // nominal sample rate, Hz
    float min_cutoff;         // Hz
    float beta;               // cutoff gain per unit of speed
    float derivative_cutoff;  // Hz
    one_euro_low_pass_filter_t value;
    one_euro_low_pass_filter_t derivative;
    double last_time;    // seconds; 0.0 = no sample yet
    float current_rate;  // Hz, from the latest time step
} one_euro_filter_t;

// Zero everything, then configure.
void one_euro_filter_init(one_euro_filter_t* f, float rate, float min_cutoff, float beta,
                          float derivative_cutoff);
// Sets the parameters and the current rate; the smoothing state and the last time stay,
// so a reconnected device goes on from where its filter was.
void one_euro_filter_configure(one_euro_filter_t* f, float rate, float min_cutoff, float beta,
                               float derivative_cutoff);
// Forgets the smoothing state and the last time; the next value comes back unchanged.
void one_euro_filter_reset(one_euro_filter_t* f);

// One step at time t (seconds). The rate follows the time step; a step of zero or below
// (a repeated timestamp, or an earlier one after the clock offset moved) keeps the previous
// rate. A value that is not finite is handed back without touching the filter.
float one_euro_filter_at_time(one_euro_filter_t* f, float value, double time);
// One step at the current rate.
float one_euro_filter(one_euro_filter_t* f, float value);
// Smoothing factor in [0, 1] for a cutoff at the current rate.
float one_euro_alpha_filter(one_euro_filter_t* f, float cutoff);
float one_euro_low_pass_filter(one_euro_low_pass_filter_t* stage, float value, float alpha);

#ifdef __cplusplus
}  // extern "C"
#endif
