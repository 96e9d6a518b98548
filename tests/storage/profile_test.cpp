/*
 * Runs the profile manager against a real database file in a temporary directory, with the two
 * device functions defined here so that whatever is applied lands in a FakeDevice. A test puts
 * rows in through the persist handle, calls the manager through its own handle, and then checks
 * the fake devices, the captured log and the listed ids. Both handles work on the same database,
 * so rows stored through one are seen through the other. SetUp must make "Default" active first,
 * because the reload tests store their calibrations under that id.
 */
#include "storage/profile.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "storage_test_util.h"

// Stand-in for the contract implementation: records what the profile manager applies.
namespace {

// The two result fields are set by a test to choose what the device functions return. The call
// counts go up on refused calls too, while area and calibration change only when the matching
// result is NO_ERROR, so they hold the last accepted data.
struct FakeDevice {
    platmod_error_t area_result = PLATMOD_ERROR_NO_ERROR;
    platmod_error_t apply_result = PLATMOD_ERROR_NO_ERROR;
    int area_calls = 0;
    int apply_calls = 0;
    platmod_display_area_t area{};
    std::string calibration;
    // The opaque handle is just this object's address, which fake() casts back. The FakeDevice
    // must therefore stay in place for as long as a handle to it is in use.
    platmod_device_t* handle() { return reinterpret_cast<platmod_device_t*>(this); }
};

FakeDevice* fake(platmod_device_t* device) {
    return reinterpret_cast<FakeDevice*>(device);
}

}  // namespace

extern "C" platmod_error_t platmod_set_display_area(platmod_device_t* device,
                                                    const platmod_display_area_t* area) {
    if (device == nullptr || area == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    FakeDevice* d = fake(device);
    ++d->area_calls;
    if (d->area_result == PLATMOD_ERROR_NO_ERROR) d->area = *area;
    return d->area_result;
}

extern "C" platmod_error_t platmod_calibration_apply(platmod_device_t* device, const void* data,
                                                     size_t size) {
    if (device == nullptr || data == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    FakeDevice* d = fake(device);
    ++d->apply_calls;
    // The explicit size keeps zero bytes inside the blob; assigning from a plain C string would
    // stop at the first one.
    if (d->apply_result == PLATMOD_ERROR_NO_ERROR)
        d->calibration.assign(static_cast<const char*>(data), size);
    return d->apply_result;
}

namespace {

profile_t make_profile(const std::string& id, int32_t correction, int32_t second = 0) {
    profile_t p;
    // Zeroing first and copying at most size - 1 characters leaves a terminator in the id, even
    // when strncpy cuts it.
    memset(&p, 0, sizeof p);
    strncpy(p.profile_id, id.c_str(), sizeof p.profile_id - 1);
    p.profile_correction = correction;
    p.second_value = second;
    return p;
}

// Lets a temporary from make_profile be passed by address. The temporary lives until the end of
// the full expression, so the pointer is good for that one call and must not be kept.
const profile_t* ptr(const profile_t& p) {
    return &p;
}

profile_device_t make_device(FakeDevice& device, const std::string& id) {
    profile_device_t d;
    memset(&d, 0, sizeof d);
    d.device = device.handle();
    strncpy(d.device_id, id.c_str(), sizeof d.device_id - 1);
    return d;
}

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(persist_manager_create(db_.c_str(), log_.sink(), nullptr, &persist_), PERSIST_OK);
        ASSERT_EQ(profile_manager_create(log_.sink(), nullptr, persist_, &manager_), PROFILE_OK);
        // Makes "Default" the active profile, as the first profile read of a new database does.
        profile_t current;
        ASSERT_EQ(profile_get_current(manager_, &current), PROFILE_OK);
        ASSERT_STREQ(current.profile_id, "Default");
    }
    void TearDown() override {
        // The manager was created from persist_, so it goes first. Both are closed before the
        // members are destroyed, and with them the directory that holds the database.
        profile_manager_destroy(manager_);
        persist_manager_destroy(persist_);
    }

    // Stores a calibration and display area for a device under a profile.
    void store(const std::string& profile, const std::string& device, const std::string& blob,
               double base) {
        persist_calibration_t c;
        memset(&c, 0, sizeof c);
        strncpy(c.profile_id, profile.c_str(), sizeof c.profile_id - 1);
        strncpy(c.eye_tracker_id, device.c_str(), sizeof c.eye_tracker_id - 1);
        c.calibration_blob = const_cast<char*>(blob.data());
        c.calibration_blob_size = blob.size();
        ASSERT_EQ(persist_calibration_set(persist_, &c), PERSIST_OK);
        persist_display_area_t a;
        memset(&a, 0, sizeof a);
        strncpy(a.device_id, device.c_str(), sizeof a.device_id - 1);
        double* v = &a.top_left_mm_x;
        // Fills the nine coordinates in declaration order, counting on them being adjacent
        // doubles. With base 100 they become 100.5, 101.5 and so on up to 108.5; the halves are
        // exact in float as well, so the later conversion loses nothing.
        for (int i = 0; i < 9; ++i) v[i] = base + i + 0.5;
        ASSERT_EQ(persist_display_area_set(persist_, &a), PERSIST_OK);
    }

    std::vector<std::string> listed() {
        // The lambda captures nothing so that it can serve as a C callback; the vector travels
        // through the user pointer. Ids are copied into strings, so the result does not depend on
        // the profile_t after the callback returns.
        std::vector<std::string> out;
        EXPECT_EQ(profile_list(
                      manager_,
                      [](void* user, profile_t* p) {
                          static_cast<std::vector<std::string>*>(user)->emplace_back(p->profile_id);
                          // This also holds for the profile that is added with second_value 9: the
                          // field does not survive being stored and listed.
                          EXPECT_EQ(p->second_value, 0);
                      },
                      &out),
                  PROFILE_OK);
        return out;
    }

    // Must be declared before db_, whose initializer calls dir_.file(). It is also destroyed last
    // of the members.
    TempDir dir_;
    std::string db_ = dir_.file("config.db");
    CapturedLog log_;
    persist_manager_t* persist_ = nullptr;
    profile_manager_t* manager_ = nullptr;
};

TEST_F(ProfileTest, ReloadAppliesAreaAndCalibrationOfTheActiveProfile) {
    FakeDevice a, b;
    store("Other", "A", "other-A",
          300.0);  // display areas are per device: the next line replaces it
    store("Default", "A", "cal-A", 100.0);
    // The length is given because a string built from the literal alone would end at the zero byte
    // and hold only "cal".
    store("Default", "B", std::string("cal\0B", 5), 200.0);
    profile_device_t devices[] = {make_device(a, "A"), make_device(b, "B")};
    ASSERT_EQ(profile_reload(manager_, devices, 2), PROFILE_OK);
    EXPECT_EQ(a.calibration, "cal-A");
    EXPECT_EQ(b.calibration, std::string("cal\0B", 5));
    const float* v = &a.area.top_left_x;
    // Starting at 100.5 rather than 300.5 shows that the second store for device A replaced the
    // first one's area.
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(v[i], 100.5f + i) << i;
    // The ninth value, 200 + 8 + 0.5, so bottom_left_z is the last coordinate in the stored order
    // too.
    EXPECT_FLOAT_EQ(b.area.bottom_left_z, 208.5f);
}

TEST_F(ProfileTest, FirstFailingDeviceEndsTheReload) {
    FakeDevice a, b;
    store("Default", "B", "cal-B", 0);
    profile_device_t devices[] = {make_device(a, "A"), make_device(b, "B")};
    EXPECT_EQ(profile_reload(manager_, devices, 2), PROFILE_ERROR_STORE);
    EXPECT_TRUE(log_.contains("No calibration stored for 'A'."));
    EXPECT_TRUE(log_.contains("Unable to reload profile for device 'A'"));
    // The missing calibration for A is found before either device function is called, and B is not
    // reached although its data is complete.
    EXPECT_EQ(a.area_calls + a.apply_calls + b.area_calls + b.apply_calls, 0);

    // A device that refuses the data fails as well (its blob is still released).
    log_.clear();
    b.apply_result = PLATMOD_ERROR_CONNECTION_FAILED;
    // Passes B alone, since A would end the reload first. This call gets as far as applying and
    // brings apply_calls to 1.
    EXPECT_EQ(profile_reload(manager_, &devices[1], 1), PROFILE_ERROR_STORE);
    EXPECT_TRUE(log_.contains("Unable to apply calibration data."));
    b.apply_result = PLATMOD_ERROR_NO_ERROR;
    b.area_result = PLATMOD_ERROR_NOT_SUPPORTED;
    EXPECT_EQ(profile_reload(manager_, &devices[1], 1), PROFILE_ERROR_STORE);
    EXPECT_EQ(b.apply_calls, 1);  // not tried after the display area failed
}

TEST_F(ProfileTest, SetCurrentSwitchesStoresAndReloads) {
    FakeDevice a;
    profile_device_t device = make_device(a, "A");
    store("New", "A", "new-A", 0);
    ASSERT_EQ(profile_set_current(manager_, &device, 1, ptr(make_profile("New", 2))), PROFILE_OK);
    EXPECT_EQ(a.calibration, "new-A");
    // "Default" is active since SetUp but is not listed, so being current does not by itself put a
    // profile in the list.
    EXPECT_EQ(listed(), std::vector<std::string>{"New"});
    profile_t current;
    ASSERT_EQ(profile_get_current(manager_, &current), PROFILE_OK);
    EXPECT_STREQ(current.profile_id, "New");
    EXPECT_EQ(current.profile_correction, 2);

    // No calibration under the next profile: switched and stored, but the reload failure is
    // returned.
    EXPECT_EQ(profile_set_current(manager_, &device, 1, ptr(make_profile("Empty", 0))),
              PROFILE_ERROR_STORE);
    ASSERT_EQ(profile_get_current(manager_, &current), PROFILE_OK);
    EXPECT_STREQ(current.profile_id, "Empty");
    // "New" and "Empty": the failed reload did not undo the storing of the second profile.
    EXPECT_EQ(listed().size(), 2u);

    // Without devices there is nothing to fail.
    EXPECT_EQ(profile_set_current(manager_, nullptr, 0, ptr(make_profile("Third", 0))), PROFILE_OK);
    EXPECT_EQ(profile_reload(manager_, nullptr, 0), PROFILE_OK);
}

TEST_F(ProfileTest, IdsAreCutToTheProfileField) {
    // Written through the persist layer directly, because make_profile would cut the id itself and
    // the manager would have nothing to shorten.
    std::string hundred(100, 'p');
    persist_profile_t p;
    memset(&p, 0, sizeof p);
    memcpy(p.profile_id, hundred.data(), hundred.size());
    ASSERT_EQ(persist_current_profile_set(persist_, &p), PERSIST_OK);
    ASSERT_EQ(persist_profile_set(persist_, &p), PERSIST_OK);
    profile_t current;
    ASSERT_EQ(profile_get_current(manager_, &current), PROFILE_OK);
    // 63 characters plus the terminator fill the profile_t field.
    EXPECT_EQ(std::string(current.profile_id), hundred.substr(0, 63));
    EXPECT_EQ(listed(), std::vector<std::string>{hundred.substr(0, 63)});

    // A caller's id that fills the whole field is cut too, never read past.
    profile_t full;
    // Leaves no terminator in the field, so code that looked for one would run on into the members
    // behind it.
    memset(full.profile_id, 'f', sizeof full.profile_id);
    full.profile_correction = 0;
    full.second_value = 9;
    ASSERT_EQ(profile_add(manager_, &full), PROFILE_OK);
    EXPECT_EQ(listed().size(), 2u);
}

TEST_F(ProfileTest, AddRemoveAndErrors) {
    // The quote would end a string literal if the id were pasted into SQL text. It has to come
    // back unchanged from the list and match again on removal.
    ASSERT_EQ(profile_add(manager_, ptr(make_profile("x'); DROP TABLE Profiles;--", 1))),
              PROFILE_OK);
    EXPECT_EQ(listed(), std::vector<std::string>{"x'); DROP TABLE Profiles;--"});
    ASSERT_EQ(profile_remove(manager_, ptr(make_profile("x'); DROP TABLE Profiles;--", 1))),
              PROFILE_OK);
    EXPECT_TRUE(listed().empty());

    profile_manager_t* other = nullptr;
    EXPECT_EQ(profile_manager_create(log_.sink(), nullptr, nullptr, &other), PROFILE_ERROR_INVALID);
    profile_t out;
    EXPECT_EQ(profile_get_current(nullptr, &out), PROFILE_ERROR_INVALID);
    EXPECT_EQ(profile_list(
                  nullptr, [](void*, profile_t*) {}, nullptr),
              PROFILE_ERROR_INVALID);
    // A null array is accepted only with a count of 0, as the reload without devices in the test
    // above shows.
    EXPECT_EQ(profile_reload(manager_, nullptr, 1), PROFILE_ERROR_INVALID);
    profile_manager_destroy(nullptr);

    // The manager's clone keeps the database open after the caller's handle is gone.
    persist_manager_destroy(persist_);
    // Keeps TearDown from destroying the same handle a second time.
    persist_ = nullptr;
    ASSERT_EQ(profile_add(manager_, ptr(make_profile("late", 0))), PROFILE_OK);
    EXPECT_EQ(listed(), std::vector<std::string>{"late"});

    // A damaged database: every call reports its failure.
    {
        // "r+b" overwrites in place without truncating, so the first 4096 bytes, file header
        // included, turn to junk while the manager still has the database open.
        FILE* f = fopen(db_.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::string junk(4096, 'Z');
        fwrite(junk.data(), 1, junk.size(), f);
        fclose(f);
    }
    log_.clear();
    EXPECT_EQ(profile_list(
                  manager_, [](void*, profile_t*) {}, nullptr),
              PROFILE_ERROR_LIST);
    EXPECT_TRUE(log_.contains("Unable to list profiles"));
    EXPECT_EQ(profile_get_current(manager_, &out), PROFILE_ERROR_CURRENT);
    EXPECT_TRUE(log_.contains("Unable to get default profile"));
    EXPECT_EQ(profile_add(manager_, ptr(make_profile("p", 0))), PROFILE_ERROR_STORE);
    EXPECT_EQ(profile_remove(manager_, ptr(make_profile("p", 0))), PROFILE_ERROR_STORE);
    EXPECT_TRUE(log_.contains("Unable to remove profile"));
    // With no devices there is nothing to reload, so this error can only come from the database.
    EXPECT_EQ(profile_set_current(manager_, nullptr, 0, ptr(make_profile("p", 0))),
              PROFILE_ERROR_STORE);
}

}  // namespace
