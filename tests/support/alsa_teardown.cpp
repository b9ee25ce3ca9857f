// Frees alsa-lib's cached configuration when a test process has run its tests, so that a leak
// check at exit sees only what the code under test left behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

using free_global_fn = int (*)();

/** Runs after the last test; looked up at run time, as not every test process loads alsa-lib. */
class alsa_teardown : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        auto free_global =
            reinterpret_cast<free_global_fn>(dlsym(RTLD_DEFAULT, "snd_config_update_free_global"));
        if (free_global != nullptr)
            free_global();
    }
};

} // namespace

// Referenced by name from the link of every test executable, so that this archive member, which
// nothing else refers to, is linked and its registration below runs.
extern "C" const int tazu_alsa_teardown_registered =
    (::testing::AddGlobalTestEnvironment(new alsa_teardown), 1);
