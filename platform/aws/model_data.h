// The service models embedded at build time (generated source: aws_models.cpp).
#pragma once

#include <cstddef>

namespace platform::aws::detail {

struct EmbeddedModel {
  const char* service;  // model folder name: "ec2", "s3", "service-quotas", ...
  const char* text;     // pruned model JSON: metadata, operations, shapes, paginators
  std::size_t size;
};

extern const EmbeddedModel kEmbeddedModels[];
extern const std::size_t kEmbeddedModelCount;

}  // namespace platform::aws::detail
