// The route-table store of one VPC: its route-table records keyed by id (in the order ids were
// first added), its explicit subnet associations and main route table, and the four settings
// that discovery hands to each route-table record it builds. Spoke route tables stay in the
// store but are left out of the three renderings, whose map is named "route_tables_<vpcId>"
// with one entry "org_<route table id>" per table.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/routetable.h"
#include "platform/value/json.h"

namespace orvik {

class RouteTables {
 public:
  explicit RouteTables(std::string vpcId);

  void setMainRouteTable(std::optional<std::string> rtbId) { mainRouteTableId = std::move(rtbId); }
  const std::optional<std::string>& getMainRouteTable() const { return mainRouteTableId; }
  void setTgwId(std::optional<std::string> id) { tgwId = std::move(id); }
  const std::optional<std::string>& getTgwId() const { return tgwId; }
  // Nothing stores an empty list.
  void setTgwList(std::optional<std::vector<std::string>> list) {
    tgwList = list ? std::move(*list) : std::vector<std::string>{};
  }
  const std::vector<std::string>& getTgwList() const { return tgwList; }
  // The configured ranges as the configuration gives them (a list of CIDR texts, or null).
  void setFilterCidrs(platform::Json cidrs) { filterCidrs = std::move(cidrs); }
  const platform::Json& getFilterCidrs() const { return filterCidrs; }
  void setExpectedCidrs(platform::Json cidrs) { expectedCidrs = std::move(cidrs); }
  const platform::Json& getExpectedCidrs() const { return expectedCidrs; }

  // A later call for the same subnet replaces the table id in place.
  void addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId);
  // The explicitly associated table, else the main table, else nothing.
  std::optional<std::string> getRtbIdFromAssociation(const std::string& subnetId) const;

  // Stores the record (shared with its maker) under its id; an id already present keeps its
  // place and takes the new record.
  void add(std::shared_ptr<RouteTable> rTable);
  // The record stored under the id; null for an unknown or absent id.
  std::shared_ptr<RouteTable> get(const std::optional<std::string>& rtbId) const;

  // {"route_tables_<vpcId>": {"org_<id>": <record toDict()>, ...}}
  platform::Json toDict() const;
  // {"route_tables_<vpcId>": {"org_<id>": <record routeDict()>, ...}}
  platform::Json routeDict() const;
  // route_tables_<vpcId> = {   (at `ident` blanks), each table at ident + 2, then "}".
  void toHcl(std::ostream& outfile, int ident = 0) const;

  std::vector<std::pair<std::string, std::shared_ptr<RouteTable>>> rTables;
  std::string vpcId;
  std::vector<std::pair<std::string, std::string>> association;  // subnet id -> table id
  std::optional<std::string> tgwId;
  platform::Json filterCidrs = platform::Json::array();
  platform::Json expectedCidrs = platform::Json::array();
  std::vector<std::string> tgwList;
  std::optional<std::string> mainRouteTableId;

 private:
  std::string name() const { return "route_tables_" + vpcId; }
  template <typename Render>
  platform::Json render(Render render) const;
};

}  // namespace orvik
