// One-euro filter steps, time-step guards and reset.
#include "kv5/one_euro_filter.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

namespace {

one_euro_filter_t Fresh() {
    one_euro_filter_t f;
    one_euro_filter_init(&f, ONE_EURO_DEFAULT_RATE_HZ, ONE_EURO_DEFAULT_MIN_CUTOFF_HZ,
                         ONE_EURO_DEFAULT_BETA, ONE_EURO_DEFAULT_DERIVATIVE_CUTOFF_HZ);
    return f;
}

TEST(OneEuroFilter, HandComputedSteps) {
    one_euro_filter_t f = Fresh();
    // The first value comes back unchanged.
    EXPECT_FLOAT_EQ(one_euro_filter_at_time(&f, 0.5f, 1.0), 0.5f);
    // Same value 1/60 s later: unchanged, speed 0.
    EXPECT_FLOAT_EQ(one_euro_filter_at_time(&f, 0.5f, 1.0 + 1.0 / 60), 0.5f);
    EXPECT_FLOAT_EQ(f.derivative.filtered_value, 0.0f);
    EXPECT_NEAR(f.current_rate, 60.0f, 1e-4);
    // Step to 1.5: speed 60, derivative factor 1 / (1 + 60 / 2pi) = 0.09479, smoothed speed
    // 5.6876, cutoff 57.876 Hz, factor 0.85837: 0.85837 x 1.5 + 0.14163 x 0.5.
    EXPECT_NEAR(one_euro_filter_at_time(&f, 1.5f, 1.0 + 2.0 / 60), 1.358372f, 2e-5);
    EXPECT_NEAR(f.derivative.filtered_value, 5.687583f, 2e-4);
    // Held for a gap of 2/60 s: the rate falls to 30 Hz.
    EXPECT_NEAR(one_euro_filter_at_time(&f, 1.5f, 1.0 + 4.0 / 60), 1.487193f, 2e-5);
    EXPECT_NEAR(f.current_rate, 30.0f, 1e-4);
    EXPECT_NEAR(f.derivative.filtered_value, 4.702660f, 2e-4);
}

TEST(OneEuroFilter, ZeroOrBackwardTimeStepKeepsTheRate) {
    one_euro_filter_t f = Fresh();
    one_euro_filter_at_time(&f, 0.2f, 5.0);
    one_euro_filter_at_time(&f, 0.3f, 5.0 + 1.0 / 30);
    const float rate = f.current_rate;
    for (double t : {5.0 + 1.0 / 30, 4.0, 4.0}) {
        SCOPED_TRACE(t);
        const float out = one_euro_filter_at_time(&f, 0.4f, t);
        EXPECT_TRUE(isfinite(out));
        EXPECT_TRUE(isfinite(f.derivative.filtered_value));
        EXPECT_EQ(f.current_rate, rate);
        EXPECT_EQ(f.last_time, t);
    }
    // A step too small for a float rate.
    f.last_time = 1e-300;
    EXPECT_TRUE(isfinite(one_euro_filter_at_time(&f, 0.4f, 2e-300)));
    EXPECT_EQ(f.current_rate, rate);
}

TEST(OneEuroFilter, BadValuesNeverPoisonTheState) {
    one_euro_filter_t f = Fresh();
    one_euro_filter_at_time(&f, 0.5f, 1.0);
    const one_euro_filter_t before = f;
    EXPECT_TRUE(isnan(one_euro_filter_at_time(&f, NAN, 1.1)));
    EXPECT_TRUE(isinf(one_euro_filter_at_time(&f, INFINITY, 1.2)));
    EXPECT_EQ(one_euro_filter_at_time(&f, 0.5f, NAN), 0.5f);
    EXPECT_EQ(memcmp(&f, &before, sizeof(f)), 0);
    // Finite values at the edge of the float range overflow every difference.
    for (int i = 0; i < 8; ++i) {
        const float out = one_euro_filter_at_time(&f, (i % 2 ? -1 : 1) * 3.0e38f, 1.2 + i * 1e-6);
        EXPECT_TRUE(isfinite(out));
        EXPECT_TRUE(isfinite(f.derivative.filtered_value));
    }
    // Degenerate settings give a factor in [0, 1], never NaN.
    f.current_rate = 0.0f;
    const float alpha = one_euro_alpha_filter(&f, 0.0f);
    EXPECT_GE(alpha, 0.0f);
    EXPECT_LE(alpha, 1.0f);
}

TEST(OneEuroFilter, ConfigureKeepsStateResetForgetsIt) {
    one_euro_filter_t f = Fresh();
    one_euro_filter_at_time(&f, 0.1f, 1.0);
    one_euro_filter_at_time(&f, 0.9f, 1.1);
    const float filtered = f.value.filtered_value;
    // A reconnection sets the parameters again and keeps smoothing from where it was.
    one_euro_filter_configure(&f, 60.0f, 1.0f, 10.0f, 1.0f);
    EXPECT_EQ(f.current_rate, 60.0f);
    EXPECT_EQ(f.value.filtered_value, filtered);
    EXPECT_EQ(f.last_time, 1.1);

    one_euro_filter_reset(&f);
    EXPECT_EQ(f.last_time, 0.0);
    EXPECT_EQ(f.value.initialised, 0);
    EXPECT_EQ(f.derivative.initialised, 0);
    EXPECT_FLOAT_EQ(one_euro_filter_at_time(&f, 0.7f, 2.0), 0.7f);
    EXPECT_FLOAT_EQ(f.derivative.filtered_value, 0.0f);
}

}  // namespace
