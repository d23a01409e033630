// The AWS side's Terraform and revert-file writer: a class of class-level operations with a
// dry-run flag, working in the account folder and temporary folder that res::Globals holds
// (setupAccountPath takes them over). Logs on "orvik.terraform".
//
// Files (<acct> = account folder, <tmp> = its temporary folder):
// - <tmp>/revert.json: the revert record as one JSON object, two-blank indentation, keys in the
//   record's order, non-ASCII as \u escapes, no final line feed; written atomically. The
//   default record is {"vpcid-tf-size": {}, "vpcid-tf-head": {}, "vpcid-tf-blocks": {},
//   "static": {}, "propagated": {}, "gw_adv_cidr": {}}.
// - "vpcid-tf-size" of the record: file name relative to <acct> ("aws-<region>-<vpc>.tf") ->
//   its length in bytes before the switch appended to it (0: the file is removed on revert).
//   Relative names keep the record valid when the account folder is fetched to another place.
// - "vpcid-tf-head" (absent from records of earlier versions): the same names -> the SHA-256
//   (lower-case hex) of those first bytes as the switch left them, switch_traffic = true.
// - "vpcid-tf-blocks" (absent from records of earlier versions): the same names -> each
//   association block the switch appended, its bytes exactly, recorded before it is appended.
//   The revert takes out exactly those blocks and sets switch_traffic back to false, keeping
//   every other byte (orvik::tfhead); without them, the blocks right after the recorded head.
// - "vpcid-tf-line-end" (only where one was written): the same names -> the line end ("\n", or
//   "\r\n" in a file whose lines end so) written before the first block where the file ended
//   inside a line, recorded with that block; the revert takes it out with the blocks.
// - <acct>/aws-<region>-<vpc id>.tf: updateSwitchTraffic rewrites the value of the line
//   "switch_traffic<blanks>=<blanks>true|false" (its spacing kept; the file is replaced
//   atomically); createSubnetAssociationTf and createMainRtbAssociationTf append one block each,
//   on lines of its own (tfhead::appendBlock), followed by an empty line:
//     resource "aws_route_table_association" "<rname>" {
//       provider       = <provider>
//       subnet_id      = <subnet_id_ref>
//       route_table_id = <route_table_id_ref>
//     }
//     resource "aws_main_route_table_association" "<rname>" {
//       provider       = <provider>
//       vpc_id         = "<vpc_id>"
//       route_table_id = <route_table_id_ref>
//     }
// - <acct>/terraform-import-associations.sh: one line per subnet association with
//   import_resources: terraform import aws_route_table_association.<rname> <subnet>/<rtb>
//   (values shell-quoted); at each append the copy <tmp>/terraform-import-associations.sh is
//   written whole first, then the line appended (recordfolder::appendAccountScript). The main
//   association cannot be imported, so it gets no line.
// - <tmp>/terraform-undo-import-associations.sh: the matching
//   terraform state rm aws_route_table_association.<rname> line.
// Labels and string values from the cloud are written as escaped HCL strings (hclString);
// references (<provider>, <*_ref>) are expressions built by Aws and written as they are.
// Dry run: nothing is written, removed or cut back; storeFileSize still records the size (a
// missing file counts 0 and is not created); the log lines are the same.
// - <tmp>/discovery.json: the discovery information readDiscoveryInfo returns ({} when
//   missing); <tmp>/<name> for storeJsonInfo/readJsonInfo (written atomically).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace orvik {

class Terraform {
 public:
  Terraform() = delete;

  static inline bool DryRun = false;
  static void setDryRun() { DryRun = true; }

  // Always "combined": the AWS side writes one file per VPC.
  static std::string terraformTemplateExist(const std::string& templateFormat);
  // Takes over the account folder and temporary folder that res::Globals holds now.
  static void setupAccountPath();
  static const std::string& accountPath() { return base; }
  static const std::string& tmpPath() { return tmp; }

  // ---- revert record ----
  static bool isRevertInfoExist();
  // The stored record; the default record when there is none or it cannot be parsed (ERROR
  // "**Alert** incorrect revert.json format - <text>", the file left in place).
  static platform::Json readRevertInfo();
  // Writes the whole record atomically (creating <tmp>); nothing in a dry run.
  static void storeRevertInfo(const platform::Json& revertInfo);
  // Logs "- Remove <path>"; removes the file (a missing one is no error); nothing in a dry run.
  static void deleteRevertInfo();
  static platform::Json defaultRevertInfo();
  // A ValueError naming the file and the member when a revert could not use all of
  // `revertInfo`: a member it reads missing ("snat" may be) or of another shape than the
  // forward run writes; DamagedSpokes for an entry of "snat_spokes" the switch never writes.
  // Called on the whole record before the revert's first change.
  static void checkRevertInfo(const platform::Json& revertInfo);
  // An entry of "snat_spokes" that names no spoke, or a spoke other than its gateway
  // (`gateway`, its key) and that gateway's HA spoke. what(): "names no spoke", "names 'x', not
  // <gateway> or its HA spoke <gateway>-hagw", the names escaped.
  class DamagedSpokes : public platform::ValueError {
   public:
    DamagedSpokes(std::string gw, const std::string& why)
        : platform::ValueError(why), gateway(std::move(gw)) {}
    std::string gateway;
  };

  // ---- JSON info files in <tmp> ----
  static void storeJsonInfo(const std::string& fname, const platform::Json& info);
  static platform::Json readJsonInfo(const std::string& fname);
  static platform::Json readDiscoveryInfo();

  // ---- switch-traffic edits ----
  // data: "vpc_id", "region", "switch_traffic" (truth value).
  static void updateSwitchTraffic(const platform::Json& data);
  static void storeFileSize(const std::string& fname, platform::Json& revertInfo);
  // The forward switch of one VPC file (data: "vpc_id", "region"), recorded first: the size
  // the file will have with switch_traffic = true goes under "vpcid-tf-size" (its digest under
  // "vpcid-tf-head") and the record is
  // stored before the file changes, so a run stopped anywhere never leaves a switched file
  // without its record, and a record that cannot be written stops before the edit. Logs the
  // "- Store" line, then the "- Set switch_traffic to true" line. Dry run: recorded in memory
  // only.
  static void switchOnRecorded(const platform::Json& data, platform::Json& revertInfo);
  // Takes out of <acct>/<fname> what its switch put in (tfhead::revertFile): false, with an
  // ERROR, where it is not found as the switch left it; a dry run checks the same and writes
  // nothing. No record: nothing happens (true). The same is done to <fname>.destroy, where
  // orvik.planaid --pre_destroy set the file aside. `again`: the revert's command, for the
  // advice.
  static bool revertFile(const std::string& fname, const platform::Json& revertInfo,
                         const std::string& again = {});
  // Whether <acct>/<fname> (or, where it is missing, the copy planaid set aside) is still in a
  // switch (tfhead::inSwitch); none where neither can be read or it holds no switch_traffic value.
  static std::optional<bool> switchedNow(const std::string& fname);

  // While set (a forward run), each association block about to be appended to a VPC's file is
  // handed to it first, with the file's name and the line end written before it ("" for none):
  // it records the bytes durably (or throws, and nothing is appended).
  static inline std::function<void(const std::string& fname, const std::string& lineEnd,
                                   const std::string& block)>
      RecordBlock;

  // ---- association files ----
  // Whether <acct>/terraform-import-associations.sh is this file's run's to rebuild
  // (recordfolder::accountScriptIsOwn); the switch sets it at each account's start. Where it is
  // another file's, the writers leave it alone and the import lines go to the copy in <tmp>.
  static inline bool AccountScriptOwn = true;
  // Sets AccountScriptOwn for the account folder now taken over; logs the WARNING when the
  // script is another file's. Returns it.
  static bool takeAccountScript();
  static void createSubnetAssociationTf(const platform::Json& data);
  static void createMainRtbAssociationTf(const platform::Json& data);
  // Removes <acct>/terraform-import-associations.sh where it is this file's (AccountScriptOwn).
  static void deleteSubnetAssociationTf();
  // Removes the copy in <tmp>: a forward run whose lines go to the copy only starts it afresh.
  static void deleteTmpSubnetAssociationTf();
  static void deleteUndoSubnetAssociationTf();

  // ---- leftovers of interrupted writes (call only while holding the account's folder lock) --
  // Removes the hidden temporaries that a killed write of revert.json or of the import script
  // copy leaves in <tmp>, or (with a file name) of that file of the account folder and of its
  // copy set aside (.destroy); logs "- Remove stale <path>" for each. Nothing in a dry run.
  static void removeStaleTemporaries(const std::string& fname = "");

  static std::string vpcFileName(const std::string& region, const std::string& vpcId) {
    return "aws-" + region + "-" + vpcId + ".tf";
  }

 private:
  static inline std::string base;
  static inline std::string tmp;
};

}  // namespace orvik
