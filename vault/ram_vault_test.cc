// What only the RAM vault does; what every vault does is in vault_contract_test.cc.
#include <gtest/gtest.h>

#include "vault/managed.h"

using kelp_engine::ScopeId;
using kelp_vault::RamVault;

TEST(RamVault, ConversationScopesDifferPerVault) {
  auto a = RamVault::make(), b = RamVault::make();
  EXPECT_EQ(a->conversation_scope("c1"), a->conversation_scope("c1"));
  EXPECT_NE(a->conversation_scope("c1"), b->conversation_scope("c1"));
}
