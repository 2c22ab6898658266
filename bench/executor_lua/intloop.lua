-- Integer loop: the sum of 1..n, written as the Tavrin listing runs it (a while loop).
local function sum(n)
  local acc = 0
  local i = 1
  while i <= n do
    acc = acc + i
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(sum, 10000000)
