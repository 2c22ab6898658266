-- Table insert and lookup: t[i] = i for 1..n, then the sum of t[i] for 1..n.
local function tbl(n)
  local t = {}
  local i = 1
  while i <= n do
    t[i] = i
    i = i + 1
  end
  local acc = 0
  i = 1
  while i <= n do
    acc = acc + t[i]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(tbl, 200000)
