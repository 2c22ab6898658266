-- A table of tables: 8 inner tables of 16 string keys (taken from an array) set to 0, then
-- t[u][s] = t[u][s] + i with u = i & 7 and s the key at i & 15; then the sum of every inner value.
local function tabtab(n)
  local keys = {}
  for k = 0, 15 do
    keys[#keys + 1] = "field_" .. k
  end
  local t = {}
  for u = 0, 7 do
    t[u] = {}
    for j = 1, 16 do
      t[u][keys[j]] = 0
    end
  end
  local i = 1
  while i <= n do
    local u = i & 7
    local s = keys[(i & 15) + 1]
    t[u][s] = t[u][s] + i
    i = i + 1
  end
  local acc = 0
  for u = 0, 7 do
    for j = 1, 16 do
      acc = acc + t[u][keys[j]]
    end
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(tabtab, 500000)
