-- Table insert and lookup with spread keys: t[7i] = i for 1..n, then the sum of t[7i] for 1..n.
local function tbls(n)
  local t = {}
  local i = 1
  while i <= n do
    t[i * 7] = i
    i = i + 1
  end
  local acc = 0
  i = 1
  while i <= n do
    acc = acc + t[i * 7]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(tbls, 200000)
