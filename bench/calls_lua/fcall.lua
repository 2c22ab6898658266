-- Function calls: acc = inc(acc) n times, written as the Tavrin listing runs it.
local function inc(x)
  return x + 1
end

local function loop(n)
  local acc = 0
  local i = 1
  while i <= n do
    acc = inc(acc)
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(loop, 1000000)
