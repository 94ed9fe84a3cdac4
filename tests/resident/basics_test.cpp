/*
 * Checks that the loaded stack hangs a handler with a readable signature on its interrupt vector,
 * and that two clients can register side by side, get different ids but the same stack data
 * segment, and deregister once.
 */
#include <cstring>

#include "fixture.h"

namespace rt {
namespace {

TEST_F(StackTest, HandlerCarriesSignatureAndServesRegistration) {
  load();
  far_void h = pc::get_vector(vector());
  ASSERT_FALSE(h.is_null());
  auto* code = static_cast<const char*>(pc_far_resolve(h.seg, h.off));
  bool found = false;
  // The nine signature bytes may begin at offsets 0 to 29 of the handler.
  for (int k = 0; k < 30 && !found; ++k) found = std::memcmp(code + k, "TCP V2.00", 9) == 0;
  EXPECT_TRUE(found);

  Client a(vector()), b(vector());
  ASSERT_EQ(a.register_client(), 0);
  ASSERT_EQ(b.register_client(), 0);
  EXPECT_NE(a.id(), b.id());
  EXPECT_NE(a.registration().stack_ds, 0);
  EXPECT_EQ(a.registration().stack_ds, b.registration().stack_ds);
  EXPECT_EQ(a.deregister(), 0);
  EXPECT_NE(a.deregister(), 0) << "a second deregistration names nobody";
  EXPECT_EQ(b.deregister(), 0);
}

}  // namespace
}  // namespace rt
