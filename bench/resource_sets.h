// Resource sets that the benchmarks share: an account of resource files of
// about 2 KiB each, of all three kinds.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/domain.h"

namespace ostrel::bench {

// A boundary of about 2 KiB: six rules of a few lines each.
inline entities::Boundary makeBoundary(int i) {
  const std::string n = std::to_string(i);
  entities::Boundary b;
  b.ID = "boundary-" + n;
  b.Name = "Keep customer data inside the CRM " + n;
  b.Enabled = i % 3 != 0;
  b.Description = "Stops agents from sending records that came from the CRM to external tools and hosts.";
  b.Severity = "HIGH";
  b.Enforcement = "PREVENT";
  b.Tags = {"crm", "pii", "team-" + std::to_string(i % 7)};
  b.Author = "security@example.com";
  for (int r = 0; r < 6; ++r) {
    b.Rules.push_back({"forbid (\n  principal,\n  action == Action::\"tool_call\",\n  resource\n)\nwhen {\n"
                       "  context.taints.contains(\"crm-read\") &&\n  resource.destination != \"internal\" &&\n"
                       "  resource.tool like \"*send*\"\n};\n// rule " +
                       std::to_string(r) + " of boundary " + n + "\n"});
  }
  return b;
}

// Ten boundaries of about 2 KiB for every taint and variable of similar size.
inline domain::ResourceSet makeSet(int files) {
  domain::ResourceSet set;
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 8) {
      ostrel::entities::Taint t;
      t.ID = "taint-" + n;
      t.Enabled = true;
      t.Name = "Read from the CRM " + n;
      t.Description = "Marks a thread that read customer records from the CRM.";
      t.Tags = {"crm", "pii"};
      for (int r = 0; r < 14; ++r) {
        t.Definition += "taint when { action == Action::\"tool_call\" && resource.tool like \"crm.read*\" }; // " +
                        std::to_string(r) + "\n";
      }
      set.Taints.emplace(t.ID, t);
    } else if (i % 10 == 9) {
      ostrel::entities::Variable v;
      v.Name = "hosts_" + n;
      v.Kind = "list";
      v.Description = "Hosts that agents may send data to.";
      v.Data.ElementType = "string";
      std::vector<std::string> items;
      for (int k = 0; k < 70; ++k) items.push_back("\"host-" + std::to_string(k) + ".internal.example.com\"");
      v.Data.Items = items;
      set.Variables.emplace(v.Name, v);
    } else {
      ostrel::entities::Boundary b = makeBoundary(i);
      set.Boundaries.emplace(b.ID, b);
    }
  }
  return set;
}

}  // namespace ostrel::bench
