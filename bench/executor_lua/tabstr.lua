-- Tables of tables keyed by strings at both levels: 8 inner tables under the names "user_0" ..
-- "user_7", each with 12 keys "attr_0" .. "attr_11" set to their number; then, with who the name
-- at i % 8 (kept in a local) and the key at i * 5 % 12, t[who][key] = t[who][key] + i; then the
-- sum of every inner value.
local function tabstr(n)
  local names, attrs = {}, {}
  for k = 0, 7 do
    names[#names + 1] = "user_" .. k
  end
  for k = 0, 11 do
    attrs[#attrs + 1] = "attr_" .. k
  end
  local t = {}
  for a = 1, 8 do
    local inner = {}
    t[names[a]] = inner
    for b = 1, 12 do
      inner[attrs[b]] = b - 1
    end
  end
  local i = 1
  while i <= n do
    local who = names[i % 8 + 1]
    local v = t[who]
    v[attrs[i * 5 % 12 + 1]] = v[attrs[i * 5 % 12 + 1]] + i
    i = i + 1
  end
  local acc = 0
  for a = 1, 8 do
    for b = 1, 12 do
      acc = acc + t[names[a]][attrs[b]]
    end
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(tabstr, 500000)
