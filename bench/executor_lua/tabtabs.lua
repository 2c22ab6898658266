-- The table of tables written another way: 8 inner tables of 16 string keys set to 0, then for
-- each key s in turn, n // 16 rounds of v[s] = v[s] + i with v the inner table i & 7; then the sum
-- of every inner value.
local function tabtabs(n)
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
  local m = n // 16
  for j = 1, 16 do
    local s = keys[j]
    local i = 1
    while i <= m do
      local v = t[i & 7]
      v[s] = v[s] + i
      i = i + 1
    end
  end
  local acc = 0
  for u = 0, 7 do
    for j = 1, 16 do
      acc = acc + t[u][keys[j]]
    end
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(tabtabs, 500000)
