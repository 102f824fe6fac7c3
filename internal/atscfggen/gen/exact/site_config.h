#pragma once
// The plug-in record of a site (ExtraSiteConfig) from its order: what the
// extra-config change trigger stores under the site's domain. The store
// completes it per served host name (origin host, compression, in-arrears,
// largest cacheable file) and the render writes it as json/<host>.json.
//
// Enumerations are checked on the control API's numbers and written as the
// plug-in's values (a page rule's cache and security levels: the API value
// minus 1). A value outside its enumeration refuses the site with
// ConfigSiteIllegal and the value's schema name as metadata.
//
// Thread safety: pure functions.

#include "api/corvane/v1/node.pb.h"
#include "internal/atscfggen/model/types.pb.h"
#include "pkg/xerrors/error.h"

namespace atscfggen::exact {

namespace model = corvane::atscfggen::model::v1;

// The defaults of a new record: origin_connect_timeout 30, empty cache,
// speed (with an empty compression), network (with an empty client-address
// header), rules, custom pages and security records; no websocket record.
void SetDefault(model::ExtraSiteConfig* record);

// Failures: "无效的缓存等级" ("level"), "网络配置，trueclientip错误" ("mode"),
// "页面配置安全等级无效" ("level"), "无效的页面缓存等级配置" ("cache_level").
xerrors::Result<model::ExtraSiteConfig> MakeExtraProtoConfig(const corvane::v1::Site& site);

}  // namespace atscfggen::exact
