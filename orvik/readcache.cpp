#include "orvik/readcache.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/aws/model.h"
#include "platform/value/text.h"

namespace orvik {

using platform::Json;

// A filter the cache applies itself: the item's values at `path` (lists on the way are walked
// through), of which one must equal one of the filter's values.
struct Ec2ReadCache::Field {
  std::string name;
  std::vector<std::string> path;
};

namespace {
using Field = Ec2ReadCache::Field;
}  // namespace

struct Ec2ReadCache::Kind {
  std::string operation;
  std::string listKey;
  std::string idsParam = "";  // "VpcIds"; empty: ids are not applied here
  std::string idKey = "";     // "VpcId"
  std::vector<Field> fields;
  bool reservations = false;  // items are reservations; filters apply to their instances
  // Items belong to a VPC: the kind can be listed for the named VPCs alone by "vpc-id".
  bool perVpc = false;
  // A filter whose values keep a call within the named VPCs when they are ids of the named
  // VPCs' items of `viaOperation` (an interface asked for by its subnet).
  std::string viaFilter = "";
  std::string viaOperation = "";
};

struct Ec2ReadCache::Narrowing {
  std::vector<std::pair<const Field*, std::set<std::string>>> filters;
  std::vector<std::string> ids;
  Json listingParams = Json::object();
  bool narrows() const { return !filters.empty() || !ids.empty(); }
};

struct Ec2ReadCache::Listing {
  std::vector<Json> items;
  Json firstPage;  // the listing's first answer, its list left out when it had one page only
  bool onePage = true;
  // filter name -> value -> positions of the items that hold it, made on first use
  std::map<std::string, std::unordered_map<std::string, std::vector<std::size_t>>> index;
};

namespace {

using Kind = Ec2ReadCache::Kind;

const std::vector<Kind>& kinds() {
  // The kinds discovery lists region-wide anyway (internet and VPN gateways, peerings) and VPN
  // connections, which are few, are always listed for the whole region.
  static const std::vector<Kind> table = {
      {.operation = "DescribeVpcs",
       .listKey = "Vpcs",
       .idsParam = "VpcIds",
       .idKey = "VpcId",
       .fields = {{"vpc-id", {"VpcId"}}},
       .perVpc = true},
      {.operation = "DescribeSubnets",
       .listKey = "Subnets",
       .idsParam = "SubnetIds",
       .idKey = "SubnetId",
       .fields = {{"vpc-id", {"VpcId"}}, {"cidr-block", {"CidrBlock"}}},
       .perVpc = true},
      {.operation = "DescribeRouteTables",
       .listKey = "RouteTables",
       .idsParam = "RouteTableIds",
       .idKey = "RouteTableId",
       .fields = {{"vpc-id", {"VpcId"}}, {"association.subnet-id", {"Associations", "SubnetId"}}},
       .perVpc = true},
      {.operation = "DescribeInternetGateways",
       .listKey = "InternetGateways",
       .fields = {{"attachment.vpc-id", {"Attachments", "VpcId"}}}},
      {.operation = "DescribeVpnGateways",
       .listKey = "VpnGateways",
       .fields = {{"attachment.vpc-id", {"VpcAttachments", "VpcId"}}}},
      {.operation = "DescribeVpnConnections",
       .listKey = "VpnConnections",
       .fields = {{"vpn-gateway-id", {"VpnGatewayId"}}}},
      {.operation = "DescribeVpcPeeringConnections",
       .listKey = "VpcPeeringConnections",
       .fields = {{"accepter-vpc-info.vpc-id", {"AccepterVpcInfo", "VpcId"}},
                  {"requester-vpc-info.vpc-id", {"RequesterVpcInfo", "VpcId"}}}},
      {.operation = "DescribeTransitGatewayVpcAttachments",
       .listKey = "TransitGatewayVpcAttachments",
       .fields = {{"vpc-id", {"VpcId"}}},
       .perVpc = true},
      {.operation = "DescribeNetworkInterfaces",
       .listKey = "NetworkInterfaces",
       .fields = {{"vpc-id", {"VpcId"}}, {"subnet-id", {"SubnetId"}}},
       .perVpc = true,
       .viaFilter = "subnet-id",
       .viaOperation = "DescribeSubnets"},
      {.operation = "DescribeInstances",
       .listKey = "Reservations",
       .fields = {{"vpc-id", {"VpcId"}}},
       .reservations = true,
       .perVpc = true},
  };
  return table;
}

const Kind* kindOf(const std::string& operation) {
  for (const auto& k : kinds()) {
    if (k.operation == operation) return &k;
  }
  return nullptr;
}

const Field* fieldOf(const Kind& kind, const std::string& name) {
  for (const auto& f : kind.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void collect(const Json& node, const std::vector<std::string>& path, std::size_t step,
             std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& e : node) collect(e, path, step, out);
  } else if (step == path.size()) {
    if (node.is_string()) out.push_back(node.get<std::string>());
  } else if (node.is_object()) {
    auto it = node.find(path[step]);
    if (it != node.end()) collect(*it, path, step + 1, out);
  }
}

std::vector<std::string> valuesAt(const Json& item, const Field& field) {
  std::vector<std::string> out;
  collect(item, field.path, 0, out);
  return out;
}

// A list of plain texts: no wildcard ("*", "?") and no escape, which AWS would read as patterns.
std::optional<std::vector<std::string>> plainTexts(const Json& list) {
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.find_first_of("*?\\") != std::string::npos) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

using Narrowing = Ec2ReadCache::Narrowing;

// The call split into the listing it narrows and what narrows it; nullopt when the cache cannot
// answer the call exactly.
std::optional<Narrowing> split(const Kind& kind, const Json& params) {
  if (!params.is_object()) return std::nullopt;
  Narrowing n;
  Json rest = Json::array();
  for (const auto& [key, value] : params.items()) {
    if (key == "Filters") {
      if (!value.is_array()) return std::nullopt;
      for (const auto& f : value) {
        if (!f.is_object() || f.size() != 2 || !f.contains("Name") || !f["Name"].is_string() ||
            !f.contains("Values")) {
          return std::nullopt;
        }
        const Field* field = fieldOf(kind, f["Name"].get<std::string>());
        if (!field) {
          rest.push_back(f);
          continue;
        }
        std::optional<std::vector<std::string>> values = plainTexts(f["Values"]);
        if (!values) return std::nullopt;  // a pattern: left to AWS
        for (const auto& [known, _] : n.filters) {
          if (known == field) return std::nullopt;  // the same filter twice: left to AWS
        }
        n.filters.emplace_back(field, std::set<std::string>(values->begin(), values->end()));
      }
    } else if (!kind.idsParam.empty() && key == kind.idsParam) {
      std::optional<std::vector<std::string>> ids = plainTexts(value);
      if (!ids) return std::nullopt;
      std::set<std::string> distinct(ids->begin(), ids->end());
      if (distinct.size() != ids->size()) return std::nullopt;
      n.ids = *ids;
    } else {
      return std::nullopt;  // MaxResults, NextToken, DryRun, ...: the call goes as it is
    }
  }
  if (!rest.empty()) n.listingParams["Filters"] = rest;
  return n;
}

bool passes(const Json& item, const Narrowing& n) {
  for (const auto& [field, values] : n.filters) {
    bool any = false;
    for (const auto& v : valuesAt(item, *field)) any = any || values.count(v) > 0;
    if (!any) return false;
  }
  return true;
}

// Positions of the listing's items by the values `valuesOf` finds in them, made on first use.
template <class ValuesOf>
const std::unordered_map<std::string, std::vector<std::size_t>>& positions(Ec2ReadCache::Listing& l,
                                                                           const std::string& name,
                                                                           ValuesOf valuesOf) {
  auto& index = l.index[name];
  if (index.empty()) {
    for (std::size_t i = 0; i < l.items.size(); ++i) {
      for (const auto& v : valuesOf(l.items[i])) {
        auto& at = index[v];
        if (at.empty() || at.back() != i) at.push_back(i);
      }
    }
  }
  return index;
}

// Positions of the listing's items by their own id.
const std::unordered_map<std::string, std::vector<std::size_t>>& idPositions(
    const Kind& kind, Ec2ReadCache::Listing& l) {
  return positions(l, "", [&](const Json& item) {
    std::vector<std::string> out;
    auto it = item.find(kind.idKey);
    if (it != item.end() && it->is_string()) out.push_back(it->get<std::string>());
    return out;
  });
}

// The listing's items that pass the narrowing, in the listing's order; nullopt when an id is
// not among them (AWS answers an unknown id with an error, and a listing of the named VPCs
// lacks the others': the call goes to AWS).
std::optional<Json> narrowed(const Kind& kind, Ec2ReadCache::Listing& l, const Narrowing& n) {
  // Candidates: the items the ids or the first filter's values name.
  std::vector<std::size_t> picked;
  if (!n.ids.empty()) {
    const auto& index = idPositions(kind, l);
    for (const auto& id : n.ids) {
      auto it = index.find(id);
      if (it == index.end()) return std::nullopt;
      picked.insert(picked.end(), it->second.begin(), it->second.end());
    }
  } else {
    // A plain reference: clang before 16 cannot capture a structured binding in a lambda.
    const Field& field = *n.filters.front().first;
    const auto& index = positions(l, field.name, [&](const Json& item) {
      // A reservation holds the values of its instances.
      return valuesAt(kind.reservations ? item.value("Instances", Json::array()) : item, field);
    });
    for (const auto& v : n.filters.front().second) {
      auto it = index.find(v);
      if (it != index.end()) picked.insert(picked.end(), it->second.begin(), it->second.end());
    }
  }
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());

  Json list = Json::array();
  for (std::size_t i : picked) {
    const Json& item = l.items[i];
    if (!kind.reservations) {
      if (passes(item, n)) list.push_back(item);
      continue;
    }
    // A reservation lists only its instances that pass, and is left out without any.
    Json instances = Json::array();
    for (const auto& instance : item.value("Instances", Json::array())) {
      if (passes(instance, n)) instances.push_back(instance);
    }
    if (instances.empty()) continue;
    Json reservation = item;
    reservation["Instances"] = std::move(instances);
    list.push_back(std::move(reservation));
  }
  return list;
}

// The printed form, which takes any text an answer gave (the JSON text has none for bytes that
// are not UTF-8) and tells apart any two requests.
std::string key(const std::string& operation, const Json& params) {
  return operation + "\n" + platform::repr(params);
}

}  // namespace

bool plainId(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

std::vector<Json> vpcIdFilters(const std::vector<std::string>& vpcIds) {
  std::set<std::string> seen;
  std::vector<Json> filters;
  for (const auto& id : vpcIds) {
    if (!plainId(id) || !seen.insert(id).second) continue;
    if (filters.empty() || filters.back()["Values"].size() == kMaxFilterValues) {
      filters.push_back(Json{{"Name", "vpc-id"}, {"Values", Json::array()}});
    }
    filters.back()["Values"].push_back(id);
  }
  return filters;
}

std::vector<platform::aws::Vpc> namedVpcs(const platform::aws::Ec2Resource& ec2,
                                          const std::vector<std::string>& vpcIds) {
  const std::vector<Json> filters = vpcIdFilters(vpcIds);
  if (filters.empty()) return ec2.vpcs().all();
  std::vector<platform::aws::Vpc> vpcs;
  for (const auto& filter : filters) {
    for (auto& vpc : ec2.vpcs().filter(Json{{"Filters", Json::array({filter})}})) {
      vpcs.push_back(std::move(vpc));
    }
  }
  return vpcs;
}

Ec2ReadCache::Ec2ReadCache(platform::aws::Client service, std::vector<std::string> vpcIds)
    : service_(std::move(service)), vpcFilters_(vpcIdFilters(vpcIds)) {
  for (std::size_t g = 0; g < vpcFilters_.size(); ++g) {
    for (const auto& v : vpcFilters_[g]["Values"]) groupOf_[v.get<std::string>()] = g;
  }
}
Ec2ReadCache::~Ec2ReadCache() = default;

Ec2ReadCache::Listing& Ec2ReadCache::listing(const Kind& kind, const Json& params,
                                             std::optional<std::size_t> group) {
  Json request = params;
  if (group) request["Filters"].push_back(vpcFilters_.at(*group));
  auto& slot = listings_[key(kind.operation, request)];
  if (slot) return *slot;
  auto fresh = std::make_unique<Listing>();
  std::size_t pages = 0;
  auto take = [&](const Json& page) {
    if (pages++ == 0) fresh->firstPage = page;
    auto it = page.find(kind.listKey);
    if (it != page.end() && it->is_array()) {
      for (const auto& item : *it) fresh->items.push_back(item);
    }
    return true;
  };
  if (service_.model().operation(kind.operation).paginator) {
    service_.paginate(kind.operation, request, take);
  } else {
    take(service_.call(kind.operation, request));
  }
  fresh->onePage = pages <= 1;
  if (fresh->onePage) fresh->firstPage.erase(kind.listKey);
  slot = std::move(fresh);
  return *slot;
}

std::optional<std::size_t> Ec2ReadCache::withinNamed(const Kind& kind, const Narrowing& n) {
  for (const auto& filter : n.filters) {
    const std::string& name = filter.first->name;
    const std::set<std::string>& values = filter.second;
    if (name == "vpc-id") {
      std::optional<std::size_t> group;
      bool one = true;
      for (const auto& v : values) {
        auto it = groupOf_.find(v);
        one = one && it != groupOf_.end() && (!group || *group == it->second);
        if (!one) break;
        group = it->second;
      }
      if (one && group) return group;
    }
    if (!kind.viaFilter.empty() && name == kind.viaFilter) {
      const Kind& via = *kindOf(kind.viaOperation);
      for (std::size_t g = 0; g < vpcFilters_.size(); ++g) {
        const auto& ids = idPositions(via, listing(via, Json::object(), g));
        if (std::all_of(values.begin(), values.end(),
                        [&](const std::string& v) { return ids.count(v) > 0; })) {
          return g;
        }
      }
    }
  }
  return std::nullopt;
}

bool Ec2ReadCache::answer(const std::string& operation, const Json& params, Json& result) {
  if (operation.rfind("Describe", 0) != 0) return false;
  const std::string asked = key(operation, params);
  if (auto it = answers_.find(asked); it != answers_.end()) {
    result = it->second;
    return true;
  }
  const Kind* kind = kindOf(operation);
  std::optional<Narrowing> n = kind ? split(*kind, params) : std::nullopt;
  // A narrowed read of a per-VPC kind, with named VPCs, is answered from the listing of the
  // group it stays within (or, asked by id, of the group that holds every id); a read about
  // other VPCs, or about VPCs of two groups, goes to AWS as it is.
  const bool named = n && !vpcFilters_.empty() && kind->perVpc && n->narrows();
  std::vector<std::optional<std::size_t>> sources;
  if (n && !named) {
    sources.push_back(std::nullopt);
  } else if (named && !n->ids.empty()) {
    for (std::size_t g = 0; g < vpcFilters_.size(); ++g) sources.push_back(g);
  } else if (named) {
    if (std::optional<std::size_t> g = withinNamed(*kind, *n)) sources.push_back(*g);
  }
  for (const auto& source : sources) {
    Listing& l = listing(*kind, n->listingParams, source);
    if (!n->narrows()) {
      result = l.firstPage;
      if (l.onePage) result[kind->listKey] = l.items;
      return true;
    }
    if (std::optional<Json> list = narrowed(*kind, l, *n)) {
      result = l.firstPage;
      result.erase("NextToken");
      result[kind->listKey] = std::move(*list);
      return true;
    }
  }
  result = service_.call(operation, params);
  answers_[asked] = result;
  return true;
}

std::shared_ptr<platform::aws::Client> discoveryEc2Client(
    std::shared_ptr<platform::aws::Client> plain, const std::vector<std::string>& vpcIds) {
  // Test hook, not a setting: a run without the cache is the reference the cached run is
  // compared with.
  const char* off = std::getenv("ORVIK_TEST_READ_CACHE");
  if (off && std::string(off) == "off") return plain;
  return std::make_shared<platform::aws::Client>(
      plain->withLayer(std::make_shared<Ec2ReadCache>(*plain, vpcIds)));
}

}  // namespace orvik
