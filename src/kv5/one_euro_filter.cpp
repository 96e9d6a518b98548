#include "kv5/one_euro_filter.h"

#include <math.h>
#include <string.h>

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

void one_euro_filter_init(one_euro_filter_t* f, float rate, float min_cutoff, float beta,
                          float derivative_cutoff) {
    if (f == nullptr) return;
    memset(f, 0, sizeof(*f));
    one_euro_filter_configure(f, rate, min_cutoff, beta, derivative_cutoff);
}

void one_euro_filter_configure(one_euro_filter_t* f, float rate, float min_cutoff, float beta,
                               float derivative_cutoff) {
    if (f == nullptr) return;
    f->rate = rate;
    f->min_cutoff = min_cutoff;
    f->beta = beta;
    f->derivative_cutoff = derivative_cutoff;
    f->current_rate = rate;
}

void one_euro_filter_reset(one_euro_filter_t* f) {
    if (f == nullptr) return;
    memset(&f->value, 0, sizeof(f->value));
    memset(&f->derivative, 0, sizeof(f->derivative));
    f->last_time = 0.0;
    f->current_rate = f->rate;
}

float one_euro_filter_at_time(one_euro_filter_t* f, float value, double time) {
    if (f == nullptr) return value;
    // A bad value would stay in the stages for good; skip it as if the eye were invalid.
    if (!isfinite(value) || !isfinite(time)) return value;
    if (f->last_time != 0.0) {
        const double step = time - f->last_time;
        if (step > 0.0) {
            const float rate = 1.0f / (float)step;
            if (isfinite(rate)) f->current_rate = rate;
        }
    }
    f->last_time = time;
    return one_euro_filter(f, value);
}

float one_euro_filter(one_euro_filter_t* f, float value) {
    if (f == nullptr || !isfinite(value)) return value;
    if (f->last_time == 0.0 && f->current_rate != f->rate) f->current_rate = f->rate;
    float speed = f->value.initialised ? (value - f->value.last_raw_value) * f->current_rate : 0.0f;
    // Huge device values can overflow the difference; such a jump carries no usable speed.
    if (!isfinite(speed)) speed = 0.0f;
    const float smoothed_speed = one_euro_low_pass_filter(
        &f->derivative, speed, one_euro_alpha_filter(f, f->derivative_cutoff));
    const float cutoff = f->min_cutoff + f->beta * fabsf(smoothed_speed);
    return one_euro_low_pass_filter(&f->value, value, one_euro_alpha_filter(f, cutoff));
}

float one_euro_alpha_filter(one_euro_filter_t* f, float cutoff) {
    if (f == nullptr) return 1.0f;
    const float tau = 1.0f / (float)((double)cutoff * kTwoPi);
    const float te = 1.0f / f->current_rate;
    const float alpha = 1.0f / (1.0f + tau / te);
    // Degenerate settings (zero cutoff at zero rate, negative gains) give no factor at all;
    // passing the value through is the harmless answer.
    if (isnan(alpha)) return 1.0f;
    if (alpha < 0.0f) return 0.0f;
    if (alpha > 1.0f) return 1.0f;
    return alpha;
}

float one_euro_low_pass_filter(one_euro_low_pass_filter_t* stage, float value, float alpha) {
    if (stage == nullptr) return value;
    float previous;
    if (!stage->initialised) {
        previous = value;
        stage->initialised = 1;
    } else {
        previous = stage->filtered_value;
    }
    stage->last_raw_value = value;
    float filtered = alpha * value + (1.0f - alpha) * previous;
    // Near the float range the blend can overflow; start again from the value.
    if (!isfinite(filtered)) filtered = isfinite(value) ? value : 0.0f;
    stage->filtered_value = filtered;
    return filtered;
}
