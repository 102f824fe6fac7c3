#pragma once
// The security record of a site (ExtraSecurityConfig) from its order: what
// the extra-security change trigger stores under the site's domain. Rules
// that ask for the node's default action, sensitivity or state carry the
// use_dft_* mark; the store fills them in per served host name from the
// node's strategies, and the render writes json/<host>_sec.json.
//
// Thread safety: pure functions.

#include "api/corvane/v1/node.pb.h"
#include "internal/atscfggen/model/types.pb.h"
#include "pkg/xerrors/error.h"

namespace atscfggen::exact {

namespace model = corvane::atscfggen::model::v1;

// Failures (ConfigSiteIllegal): "不合法的安全等级" ("level", "id", "domain"),
// "不合法的防盗链策略" ("enum", "id", "domain"), "不合法的DDOS枚举值" ("id" =
// the rule's hash, "site_id", "domain"), "不合法的托管规则枚举值" ("id"),
// "不合法的防火墙操作" ("op", "id").
xerrors::Result<model::ExtraSecurityConfig> MakeExtraSecurity(const corvane::v1::Site& site);

}  // namespace atscfggen::exact
