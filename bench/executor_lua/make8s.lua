-- A helper that builds a table of 8 string keys and returns it; the caller keeps the latest in a
-- local and reads two of its values under keys it holds in locals.
local function make(i)
  local t = {}
  t["id"] = i
  t["owner"] = i + 1
  t["state"] = i + 2
  t["version"] = i + 3
  t["name"] = i + 4
  t["type"] = i + 5
  t["size"] = i + 6
  t["time"] = i + 7
  return t
end

local function make8s(n)
  local ks = "size"
  local kid = "id"
  local r
  local acc = 0
  local i = 1
  while i <= n do
    r = make(i)
    acc = acc + r[ks] + r[kid]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(make8s, 100000)
