// The credential store a command uses: the one given by the context, else the system's.
#pragma once

#include <tessiv_core/credential_store.hpp>

#include "tessiv2/command_context.hpp"

namespace tessiv2::config_cmds {

inline tessiv_core::CredentialStore& store_of(const CommandContext& ctx) {
  return ctx.credentials ? *ctx.credentials : tessiv_core::default_credential_store();
}

}  // namespace tessiv2::config_cmds
