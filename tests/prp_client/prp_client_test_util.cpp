/*
 * Records what a prp client delivers to its callbacks and runs that client against a simulated
 * service for tests. recording_config() wires the callbacks to a Received object passed as
 * user_data; they append to it or hand the sample to store(). SimFixture starts the service first,
 * because the config needs its URL, and then allocates the client. A test calls init() and then
 * pump(), which processes subscriptions until a condition on the recorded state holds. TearDown()
 * terminates the client before stopping the service.
 */
#include "prp_client_test_util.h"

namespace prpc_test {

namespace {

Received* rec(void* user) {
    return static_cast<Received*>(user);
}

int on_connected(void* user, const prp_connect_response_t* response) {
    auto* r = rec(user);
    std::lock_guard<std::mutex> lock(r->mu);
    ++r->connected;
    // Struct assignment is shallow: any pointer inside the response is copied as a pointer.
    r->connect = *response;
    // The answer comes from the test's setting and is read under the lock, after recording, so a
    // refused connection is still counted.
    return r->accept_connect;
}

int on_custom(void* user, const prp_stream_custom_t* s) {
    {
        std::lock_guard<std::mutex> lock(rec(user)->mu);
        // Copies the payload bytes, so they stay readable even if the buffer behind s->data is
        // reused after the callback.
        rec(user)->custom_data.emplace_back(s->data, s->data + s->size);
    }
    return store(user, PRP_STREAM_CUSTOM, s);
}

int on_image_collection(void* user, const prp_stream_image_collection_t* s) {
    {
        std::lock_guard<std::mutex> lock(rec(user)->mu);
        rec(user)->image_data.emplace_back(s->data, s->data + s->size);
    }
    return store(user, PRP_STREAM_IMAGE_COLLECTION, s);
}

int on_notification(void* user, const prp_property_t* p) {
    auto* r = rec(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->notifications.push_back(*p);
    return r->accept_samples;
}

int on_custom_command(void* user, const prp_custom_command_response_t* response,
                      prp_client_custom_command_receiver_t receiver, void* receiver_user) {
    auto* r = rec(user);
    std::lock_guard<std::mutex> lock(r->mu);
    // Pairs the identifier with an owned copy of the answer's bytes.
    r->custom_answers.emplace_back(response->identifier,
                                   Bytes(response->data, response->data + response->size));
    r->last_receiver = receiver;
    r->last_receiver_user = receiver_user;
    return r->accept_samples;
}

void on_timesync(void* user, const prp_client_timesync_data_t* d) {
    auto* r = rec(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->timesyncs.push_back(*d);
}

}  // namespace

prp_client_config_t recording_config(const std::string& url, Received* received) {
    prp_client_config_t c;
    // Zeroing first leaves every field not set below null or 0.
    memset(&c, 0, sizeof(c));
    // snprintf always terminates the string and cuts a URL that doesn't fit.
    snprintf(c.url, sizeof(c.url), "%s", url.c_str());
    c.user_data = received;
    c.on_connected = on_connected;
    c.custom_command_response = on_custom_command;
    // These lambdas capture nothing, so they convert to plain function pointers; the Received
    // object reaches them only through u.
    c.gaze_point = [](void* u, const prp_stream_gaze_point_t* s) {
        return store(u, PRP_STREAM_GAZE_POINT, s);
    };
    c.gaze_origin = [](void* u, const prp_stream_gaze_origin_t* s) {
        return store(u, PRP_STREAM_GAZE_ORIGIN, s);
    };
    c.eye_position_normalized = [](void* u, const prp_stream_eye_position_normalized_t* s) {
        return store(u, PRP_STREAM_EYE_POSITION_NORMALIZED, s);
    };
    c.presence = [](void* u, const prp_stream_presence_t* s) {
        return store(u, PRP_STREAM_PRESENCE, s);
    };
    c.wearable = [](void* u, const prp_stream_wearable_t* s) {
        return store(u, PRP_STREAM_WEARABLE, s);
    };
    c.advanced_gaze = [](void* u, const prp_stream_advanced_gaze_t* s) {
        return store(u, PRP_STREAM_ADVANCED_GAZE, s);
    };
    c.notification = on_notification;
    c.headpose = [](void* u, const prp_stream_headpose_t* s) {
        return store(u, PRP_STREAM_HEADPOSE, s);
    };
    c.custom = on_custom;
    c.image_collection = on_image_collection;
    c.low_frequency_head_position = [](void* u, const prp_stream_low_frequency_head_position_t* s) {
        return store(u, PRP_STREAM_LOW_FREQUENCY_HEAD_POSITION, s);
    };
    c.low_frequency_head_rotation = [](void* u, const prp_stream_low_frequency_head_rotation_t* s) {
        return store(u, PRP_STREAM_LOW_FREQUENCY_HEAD_ROTATION, s);
    };
    c.multiple_faces_position = [](void* u, const prp_stream_multiple_faces_position_t* s) {
        return store(u, PRP_STREAM_MULTIPLE_FACES_POSITION, s);
    };
    c.user_position_guide = [](void* u, const prp_stream_user_position_guide_t* s) {
        return store(u, PRP_STREAM_USER_POSITION_GUIDE, s);
    };
    c.timesync = on_timesync;
    return c;
}

void SimFixture::SetUp() {
    ASSERT_TRUE(service_.start(name_));
    config_ = recording_config(service_.url(), &received_);
    // calloc hands out zeroed memory because TearDown() calls prp_client_term() even if the test
    // never called init().
    client_ = static_cast<prp_client_t*>(calloc(1, sizeof(prp_client_t)));
    ASSERT_TRUE(client_);
}

void SimFixture::TearDown() {
    if (client_) {
        EXPECT_EQ(PRP_CLIENT_ERROR_NO_ERROR, prp_client_term(client_));
        free(client_);
        client_ = nullptr;
    }
    service_.stop();
    // Checked after prp_client_term(), once the client has had its chance to release its blocks.
    EXPECT_EQ(0, alloc_.live.load()) << "every block of the client's allocator went back";
}

prp_client_error_t SimFixture::init() {
    const prp_client_error_t e = prp_client_init(client_, &config_, log_.record(), alloc_.record());
    initialised_ = e == PRP_CLIENT_ERROR_NO_ERROR;
    return e;
}

// Tests pred before the deadline, so a condition that already holds returns true without
// processing anything. The deadline is looked at only between rounds: with timeout_ms 100, a round
// begun at 99 ms still finishes, and pred can then succeed late. No lock is held while pred runs.
bool SimFixture::pump(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        bool timed_out = false;
        prp_client_wait_for_subscriptions(client_, 20000, &timed_out);
        // Runs whether or not the wait timed out; pred alone decides success.
        prp_client_process_subscriptions(client_);
    }
    return true;
}

// Returns copies in the service's order. A member of 0 matches every member of that kind, so it
// can't select only requests whose member is 0.
std::vector<sim::Request> SimFixture::requests_of(uint32_t kind, uint32_t member) {
    std::vector<sim::Request> out;
    for (const auto& r : service_.requests())
        if (r.kind == kind && (member == 0 || r.member == member)) out.push_back(r);
    return out;
}

}  // namespace prpc_test
