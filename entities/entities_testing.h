// Variables that the entities tests build again and again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "entities/entities.h"

namespace ostrel::entities::testing {

inline Variable listVar(std::vector<Raw> items) {
  Variable v;
  v.Name = "v";
  v.Kind = "list";
  v.Data.ElementType = "object";
  v.Data.Items = std::move(items);
  return v;
}

inline Variable paramVar(std::string name, Raw value) {
  Variable v;
  v.Name = std::move(name);
  v.Kind = "param";
  v.Data.Type = "number";
  v.Data.Value = std::move(value);
  return v;
}

}  // namespace ostrel::entities::testing
