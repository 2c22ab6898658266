-- A helper given the keys as arguments (strings the caller holds in locals) builds a table of 4
-- entries and returns it; the caller reads two of its values.
local function rec(a, b, c, d, i)
  local t = {}
  t[a] = i
  t[b] = i + 1
  t[c] = i + 2
  t[d] = i + 3
  return t
end

local function keyargs(n)
  local ka = "alpha"
  local kb = "beta"
  local kc = "gamma"
  local kd = "delta"
  local r
  local acc = 0
  local i = 1
  while i <= n do
    r = rec(ka, kb, kc, kd, i)
    acc = acc + r[kc] + r[ka]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(keyargs, 200000)
