-- Keys made by concatenation afresh for each use: t["attr_" .. (i % 97)] set and read.
local function ckeys(n)
  local t = {}
  local acc = 0
  local i = 1
  while i <= n do
    t["attr_" .. (i % 97)] = i
    acc = acc + t["attr_" .. (i % 97)]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(ckeys, 1000000)
