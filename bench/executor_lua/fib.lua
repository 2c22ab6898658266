-- Recursive fib(15), n times: the sum of the results.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

local function fibs(n)
  local acc = 0
  local i = 1
  while i <= n do
    acc = acc + fib(15)
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(fibs, 200)
